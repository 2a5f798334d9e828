#include "communication/communicatorBase.h"
#include "communication/messageContainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

class Node : public CommunicatorBase {
public:
    explicit Node(int type = 0) : CommunicatorBase(type) {}
    std::function<void()> onInterleaved;
    std::function<void()> onData;
    int interleavedCount = 0;
    int dataCount = 0;
    int defaultCount = 0;

protected:
    void onMessage(const MessageContainer&, const std::shared_ptr<UserData>&) override {
        ++dataCount;
        if (onData)
            onData();
    }
    void onDefaultLinkMessage(const MessageContainer&, const std::shared_ptr<UserData>&) override { ++defaultCount; }
    void onInterleavedMessage(const InterleavedMessageContainer&, const std::shared_ptr<UserData>&) override {
        ++interleavedCount;
        if (onInterleaved)
            onInterleaved();
    }
};

class Listener : public EventListener {
public:
    std::function<void(unsigned)> onEventCallback;
    std::vector<unsigned> events;
    void onEvent(const Id&, const unsigned& type, const std::string&, const std::shared_ptr<EventMetadata>&) override {
        events.push_back(type);
        if (onEventCallback)
            onEventCallback(type);
    }
};

TEST(CommunicatorBase, IdsCountUpAndOrderByNumber) {
    Id a(12), b(3);
    EXPECT_EQ(b.number, a.number + 1);
    EXPECT_TRUE(a < b);
    EXPECT_EQ(a.type, 12);
}

TEST(CommunicatorBase, SameListenerTwiceIsOneEntry) {
    auto node = std::make_shared<Node>();
    auto listener = std::make_shared<Listener>();
    node->addListener(listener);
    node->addListener(listener);
    node->notifyListeners(StreamReady, "", nullptr);
    EXPECT_EQ(listener->events.size(), 1u);
}

TEST(CommunicatorBase, DeadListenerIsSkippedAndErased) {
    auto node = std::make_shared<Node>();
    auto alive = std::make_shared<Listener>();
    auto dead = std::make_shared<Listener>();
    node->addListener(alive);
    node->addListener(dead);
    dead.reset();
    EXPECT_EQ(node->liveListenerCount(), 1u);
    node->notifyListeners(Warning, "w", nullptr);
    EXPECT_EQ(alive->events.size(), 1u);
}

TEST(CommunicatorBase, RemovedLinkReceivesNothing) {
    auto source = std::make_shared<Node>();
    auto target = std::make_shared<Node>();
    source->addLink(target, nullptr, true, true);
    source->removeLink(target);
    source->sendMessage(MessageContainer("x"));
    EXPECT_EQ(target->dataCount, 0);
    EXPECT_FALSE(source->hasLinks());
}

TEST(CommunicatorBase, FlagsGateTheKindsOfMessage) {
    auto source = std::make_shared<Node>();
    auto target = std::make_shared<Node>();
    source->addLink(target, nullptr, false, true);
    source->sendMessage(MessageContainer("x"));
    source->sendInterleavedMessage(InterleavedMessageContainer());
    EXPECT_EQ(target->dataCount, 0);
    EXPECT_EQ(target->interleavedCount, 1);
}

TEST(CommunicatorBase, ExpiredDefaultLinkIsClearedThenReplaceable) {
    auto source = std::make_shared<Node>();
    auto target = std::make_shared<Node>();
    source->setDefaultLink(target, nullptr, true, true);
    target.reset();
    source->sendToDefaultLink(MessageContainer("x"));
    auto next = std::make_shared<Node>();
    source->setDefaultLink(next, nullptr, true, true);
    source->sendToDefaultLink(MessageContainer("y"));
    EXPECT_EQ(next->defaultCount, 1);
}

TEST(CommunicatorBase, ListenerReleasingTheSenderDoesNotDisturbDelivery) {
    auto node = std::make_shared<Node>();
    std::vector<std::shared_ptr<Listener>> listeners(3);
    for (auto& l : listeners) {
        l = std::make_shared<Listener>();
        l->onEventCallback = [&node](unsigned) { node.reset(); };
        node->addListener(l);
    }
    node->notifyListeners(Stopped, "", nullptr);
    for (auto& l : listeners)
        EXPECT_EQ(l->events.size(), 1u);
}

// Re-entrant walks: a callback removes entries (itself or others), releases
// targets, or makes the same sender walk again. Each target runs the action
// on its first message; the sender then sends once more. Links are walked in
// no set order, so the checks hold for any order.
using Targets = std::vector<std::shared_ptr<Node>>;
struct ReentrantCase {
    const char* name;
    std::function<void(std::shared_ptr<Node>&, Targets&, int index)> action;
    // What the targets (the four first, then any added) received over both
    // sends, and the sender's links afterwards.
    std::function<void(const std::shared_ptr<Node>& source, const Targets&)> check;
};

class ReentrantWalk : public ::testing::TestWithParam<ReentrantCase> {};

// Targets of both kinds: reached through a reference taken per delivery, and
// server connections, which the fan-out list holds itself. A target whose
// owners let go is freed by the end of the send that sees it, never inside
// its own delivery.
TEST_P(ReentrantWalk, OuterWalkStaysValid) {
    for (int type : {0, int(CommunicatorTypeRtspServerConnection)}) {
        SCOPED_TRACE(type);
        auto source = std::make_shared<Node>();
        Targets targets(4);
        std::vector<std::weak_ptr<Node>> weak;
        for (auto& t : targets) {
            t = std::make_shared<Node>(type);
            weak.push_back(t);
        }
        for (size_t i = 0; i < targets.size(); ++i) {
            Node* raw = targets[i].get();
            int index = static_cast<int>(i);
            raw->onInterleaved = [&, index, raw] {
                if (raw->interleavedCount == 1) {
                    GetParam().action(source, targets, index);
                    // Still whole after whatever the action released.
                    EXPECT_GE(raw->interleavedCount, 1);
                }
            };
            source->addLink(targets[i], nullptr, true, true);
        }
        source->sendInterleavedMessage(InterleavedMessageContainer());
        if (source)
            source->sendInterleavedMessage(InterleavedMessageContainer());
        GetParam().check(source, targets);
        for (size_t i = 0; i < weak.size(); ++i)
            EXPECT_EQ(weak[i].expired(), targets[i] == nullptr) << i;
    }
}

std::vector<int> countsOf(const Targets& targets) {
    std::vector<int> counts;
    for (const auto& t : targets)
        counts.push_back(t ? t->interleavedCount : -1);
    return counts;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReentrantWalk,
    ::testing::Values(
        // Each target gets the first message, then is gone from the links.
        ReentrantCase{"RemoveSelf", [](auto& s, auto& t, int i) { s->removeLink(t[i]); },
                      [](const auto& s, const auto& t) {
                          EXPECT_EQ(countsOf(t), (std::vector<int>{1, 1, 1, 1}));
                          EXPECT_EQ(s->liveLinkCount(), 0u);
                      }},
        // The first target reached removes all: no other gets anything.
        ReentrantCase{"RemoveOthers",
                      [](auto& s, auto& t, int) {
                          for (auto& x : t)
                              if (x)
                                  s->removeLink(x);
                      },
                      [](const auto& s, const auto& t) {
                          std::vector<int> counts = countsOf(t);
                          std::sort(counts.begin(), counts.end());
                          EXPECT_EQ(counts, (std::vector<int>{0, 0, 0, 1}));
                          EXPECT_EQ(s->liveLinkCount(), 0u);
                      }},
        // The first target reached outlives the others and gets its first
        // message, the nested walk's and the second send's.
        ReentrantCase{"DestroyOtherTargetsThenWalkAgain",
                      [](auto& s, auto& t, int i) {
                          for (size_t k = 0; k < t.size(); ++k)
                              if (static_cast<int>(k) != i)
                                  t[k].reset();
                          s->sendInterleavedMessage(InterleavedMessageContainer());
                      },
                      [](const auto& s, const auto& t) {
                          std::vector<int> counts = countsOf(t);
                          std::sort(counts.begin(), counts.end());
                          EXPECT_EQ(counts, (std::vector<int>{-1, -1, -1, 3}));
                          EXPECT_EQ(s->liveLinkCount(), 1u);
                      }},
        // Nested walks reach every other target once, each of which leaves.
        ReentrantCase{"RemoveSelfThenWalkAgain",
                      [](auto& s, auto& t, int i) {
                          s->removeLink(t[i]);
                          s->sendInterleavedMessage(InterleavedMessageContainer());
                      },
                      [](const auto& s, const auto& t) {
                          EXPECT_EQ(countsOf(t), (std::vector<int>{1, 1, 1, 1}));
                          EXPECT_EQ(s->liveLinkCount(), 0u);
                      }},
        // Links added during a walk may or may not see that walk's message;
        // the next send reaches all of them.
        ReentrantCase{"AddLinksDuringWalk",
                      [](auto& s, auto& t, int) {
                          for (int k = 0; k < 3; ++k) {
                              auto extra = std::make_shared<Node>();
                              t.push_back(extra);
                              s->addLink(extra, nullptr, true, true);
                          }
                      },
                      [](const auto& s, const auto& t) {
                          ASSERT_EQ(t.size(), 4u + 4u * 3u);
                          for (size_t k = 0; k < t.size(); ++k) {
                              if (k < 4)
                                  EXPECT_EQ(t[k]->interleavedCount, 2) << k;
                              else
                                  EXPECT_TRUE(t[k]->interleavedCount == 1 || t[k]->interleavedCount == 2) << k;
                          }
                          EXPECT_EQ(s->liveLinkCount(), t.size());
                      }},
        // A target lets go of itself inside its own delivery: it gets that
        // message only, and the rest get both.
        ReentrantCase{"ReleaseSelf", [](auto&, auto& t, int i) { t[i].reset(); },
                      [](const auto& s, const auto& t) {
                          EXPECT_EQ(countsOf(t), (std::vector<int>{-1, -1, -1, -1}));
                          EXPECT_EQ(s->liveLinkCount(), 0u);
                      }},
        // The sender goes during its own walk: the walk still reaches every
        // target once.
        ReentrantCase{"ReleaseSender", [](auto& s, auto&, int) { s.reset(); },
                      [](const auto& s, const auto& t) {
                          EXPECT_EQ(s, nullptr);
                          EXPECT_EQ(countsOf(t), (std::vector<int>{1, 1, 1, 1}));
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// The fan-out list follows link changes between sends: added, replaced
// (with new data) and removed links.
TEST(CommunicatorBase, FanOutFollowsLinkChangesBetweenSends) {
    class DataNode : public Node {
    public:
        std::vector<std::string> seen;

    protected:
        void onInterleavedMessage(const InterleavedMessageContainer& message,
                                  const std::shared_ptr<UserData>& userData) override {
            auto text = std::dynamic_pointer_cast<UserDataString>(userData);
            seen.push_back(text ? text->value : "-");
            Node::onInterleavedMessage(message, userData);
        }
    };
    auto source = std::make_shared<Node>();
    auto a = std::make_shared<DataNode>();
    auto b = std::make_shared<DataNode>();
    source->addLink(a, std::make_shared<UserDataString>("a1"), true, true);
    source->sendInterleavedMessage(InterleavedMessageContainer());
    source->addLink(b, nullptr, true, true);
    source->addLink(a, std::make_shared<UserDataString>("a2"), true, true);
    source->sendInterleavedMessage(InterleavedMessageContainer());
    source->removeLink(a);
    source->sendInterleavedMessage(InterleavedMessageContainer());
    source->addLink(a, std::make_shared<UserDataString>("a3"), true, false);
    source->sendInterleavedMessage(InterleavedMessageContainer());
    source->sendMessage(MessageContainer("x"));
    b.reset();
    source->sendInterleavedMessage(InterleavedMessageContainer());
    EXPECT_EQ(a->seen, (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(a->dataCount, 1);
    EXPECT_EQ(source->liveLinkCount(), 1u);
}

TEST(MessageInfo, CopiesShareHandledFlag) {
    MessageInfo a;
    MessageInfo b = a;
    *b.handled = true;
    EXPECT_TRUE(*a.handled);
    MessageInfo c;
    EXPECT_FALSE(*c.handled);
}

TEST(InterleavedMessageContainer, CloneOfEmptyStaysEmptyAndSharesHandled) {
    InterleavedMessageContainer source;
    auto copy = InterleavedMessageContainer::clone(source);
    EXPECT_FALSE(copy.getMessage());
    EXPECT_EQ(copy.info.handled, source.info.handled);
    EXPECT_TRUE(copy.info.binary);
}

} // namespace
