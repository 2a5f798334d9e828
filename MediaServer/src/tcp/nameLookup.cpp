#include "tcp/nameLookup.h"

#include "utils/eventLoop.h"
#include "utils/logger.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <event2/event.h>

namespace {

// One look-up as its thread sees it; the thread fills in the answer.
struct Job {
    uint64_t id = 0;
    unsigned generation = 0;
    std::string host;
    std::string port;
    addrinfo* addresses = nullptr;
    std::string error;
};

// What the loop and the look-up threads share. It lives as long as the
// process or the last thread, whichever is later: a thread may outlive the
// loop it was started for.
struct Hub {
    std::mutex mutex;           // guards the fields below
    int wakeWrite = -1;         // the loop's wake-up; -1 while no loop listens
    std::deque<std::shared_ptr<Job>> answered;
    int running = 0;            // threads under way, for any loop
};

std::shared_ptr<Hub>& hub() {
    static auto instance = std::make_shared<Hub>();
    return instance;
}

// The loop's side of a look-up.
struct Lookup {
    uint64_t id = 0;
    std::string host;
    unsigned port = 0;
    NameLookupDone done;   // empty once delivered or cancelled
    event* limit = nullptr;
    bool asking = false;     // a thread asks for it
    unsigned generation = 0; // of the thread whose answer counts
};

struct Resolver {
    event_base* base = nullptr;
    event* wake = nullptr;
    int wakeRead = -1;
    // Changes of the configuration files (none where inotify is missing).
    event* changes = nullptr;
    int changesFd = -1;
    uint64_t nextId = 1; // never reused, also across loops: a late answer matches nothing
    std::map<uint64_t, std::unique_ptr<Lookup>> lookups;
    std::deque<uint64_t> waiting; // for a thread
    std::map<std::string, std::string> failedNames; // name -> cause logged last
};

Resolver& resolver() {
    static Resolver instance;
    return instance;
}

void freeAnswers(std::deque<std::shared_ptr<Job>>& jobs) {
    for (const auto& job : jobs)
        if (job->addresses)
            freeaddrinfo(job->addresses);
    jobs.clear();
}

// The files whose change the C library reads at its next look-up.
const char* const kConfigurationFiles[] = {"/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf"};

// What tells one version of a configuration file from another: a write,
// a truncation or a file put in its place changes one of these.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1; // -1: missing
    timespec changed{};
    bool operator==(const FileStamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};
using ConfigurationStamp = std::array<FileStamp, std::size(kConfigurationFiles)>;

ConfigurationStamp configurationStamp() {
    ConfigurationStamp stamp;
    for (size_t index = 0; index < stamp.size(); ++index) {
        struct stat status {};
        if (::stat(kConfigurationFiles[index], &status) == 0)
            stamp[index] = {status.st_dev, status.st_ino, status.st_size, status.st_ctim};
    }
    return stamp;
}

// The C library's look-up, asked again while a configuration file changed
// under it and it failed: a file rewritten in place is empty or half
// written for a moment, and what the library read then (an empty
// resolv.conf names a server on this host, which refuses) is no answer of
// either version. Within the look-up's limit: past it nobody listens.
int getAddresses(const Job& job, const addrinfo& hints, addrinfo** found, int& systemError) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nameLookupLimitMs);
    for (;;) {
        const ConfigurationStamp before = configurationStamp();
        const int result = getaddrinfo(job.host.c_str(), job.port.c_str(), &hints, found);
        systemError = errno;
        if (result == 0 || configurationStamp() == before || std::chrono::steady_clock::now() >= deadline)
            return result;
    }
}

// On the look-up's own thread: whatever the system's sources take.
void lookUp(const std::shared_ptr<Hub>& shared, const std::shared_ptr<Job>& job) noexcept {
    try {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* found = nullptr;
        int systemError = 0;
        const int result = getAddresses(*job, hints, &found, systemError);
        std::string error;
        if (result == EAI_SYSTEM)
            error = std::strerror(systemError);
        else if (result != 0)
            error = gai_strerror(result);
        else if (!found)
            error = "no address";
        std::lock_guard lock(shared->mutex);
        --shared->running;
        if (shared->wakeWrite < 0) {
            // Nobody listens any more.
            if (found)
                freeaddrinfo(found);
            return;
        }
        job->addresses = result == 0 ? found : nullptr;
        job->error = std::move(error);
        shared->answered.push_back(job);
        const char byte = 1;
        // A full pipe already wakes the loop.
        [[maybe_unused]] const ssize_t written = ::write(shared->wakeWrite, &byte, 1);
    } catch (...) {
        // Only an allocation can throw here; the limit ends the look-up.
    }
}

void noteOutcome(const std::string& host, const std::string& error) {
    auto& failed = resolver().failedNames;
    if (error.empty()) {
        if (failed.erase(host))
            LOG_INFO("nameLookup - " + host + " resolves again");
        return;
    }
    auto [entry, added] = failed.try_emplace(host, error);
    if (!added && entry->second == error)
        return;
    entry->second = error;
    LOG_WARNING("nameLookup - cannot resolve " + host + ": " + error);
}

void forget(uint64_t id) {
    auto& lookups = resolver().lookups;
    auto found = lookups.find(id);
    if (found == lookups.end())
        return;
    if (found->second->limit)
        event_free(found->second->limit);
    lookups.erase(found);
    // Listening for nothing would keep a loop that ends when idle running.
    if (lookups.empty() && resolver().wake)
        event_del(resolver().wake);
    if (lookups.empty() && resolver().changes)
        event_del(resolver().changes);
}

// Hands the outcome to the owner, who may cancel or start look-ups from
// inside; then forgets the look-up.
void deliver(uint64_t id, const addrinfo* addresses, const std::string& error) {
    auto& lookups = resolver().lookups;
    auto found = lookups.find(id);
    if (found == lookups.end() || !found->second->done)
        return;
    Lookup& lookup = *found->second;
    noteOutcome(lookup.host, error);
    NameLookupDone done = std::move(lookup.done);
    lookup.done = nullptr;
    try {
        done(addresses, error);
    } catch (const std::exception& caught) {
        LOG_ERROR(std::string("nameLookup - ") + caught.what());
    }
    forget(id);
}

// Starts a thread for each waiting look-up while fewer than the most run.
void startWaiting() {
    Resolver& state = resolver();
    const std::shared_ptr<Hub> shared = hub();
    while (!state.waiting.empty()) {
        const uint64_t id = state.waiting.front();
        auto found = state.lookups.find(id);
        if (found == state.lookups.end()) {
            state.waiting.pop_front(); // cancelled or past its limit
            continue;
        }
        {
            std::lock_guard lock(shared->mutex);
            if (shared->running >= nameLookupThreadsMax)
                return;
            ++shared->running;
        }
        found->second->asking = true;
        auto job = std::make_shared<Job>();
        job->id = id;
        job->generation = found->second->generation;
        job->host = found->second->host;
        job->port = std::to_string(found->second->port);
        try {
            std::thread(lookUp, shared, job).detach();
        } catch (const std::system_error& caught) {
            {
                std::lock_guard lock(shared->mutex);
                --shared->running;
            }
            // It waits for a thread that ends, or for its limit.
            LOG_WARNING(std::string("nameLookup - cannot start a thread: ") + caught.what());
            return;
        }
        state.waiting.pop_front();
    }
}

void onWake(evutil_socket_t fd, short, void*) {
    try {
        char bytes[256];
        while (::read(fd, bytes, sizeof(bytes)) > 0) {
        }
        std::deque<std::shared_ptr<Job>> answers;
        {
            std::lock_guard lock(hub()->mutex);
            answers.swap(hub()->answered);
        }
        // A thread has ended for each: room for a waiting look-up.
        startWaiting();
        for (const auto& job : answers) {
            auto found = resolver().lookups.find(job->id);
            // Not the answer of a thread asked again after a change.
            if (found != resolver().lookups.end() && found->second->generation == job->generation)
                deliver(job->id, job->addresses, job->error);
            if (job->addresses)
                freeaddrinfo(job->addresses);
            job->addresses = nullptr;
        }
    } catch (const std::exception& caught) {
        LOG_ERROR(std::string("nameLookup - ") + caught.what());
    }
}

void onLimit(evutil_socket_t, short, void* arg) {
    const uint64_t id = reinterpret_cast<uintptr_t>(arg);
    // The system's own time-outs and attempts may run far longer: its
    // thread is left to end, and its answer matches nothing.
    deliver(id, nullptr, "no answer within " + std::to_string(nameLookupLimitMs / 1000) + " s");
    forget(id);
}

// Watches the configuration files, anew after each change (a file replaced
// is another one). A file rewritten in place counts once its writer closes
// it, not at each write or at its truncation (which the kernel tells as a
// modification and a change of attributes): a program that truncates the
// file and then writes it leaves it empty for a moment, and a look-up
// asked by an empty resolv.conf fails at once ("Temporary failure in name
// resolution"). Every new look-up reads the files afresh in any case.
void watchConfiguration(int fd) {
    for (const char* file : kConfigurationFiles)
        inotify_add_watch(fd, file, IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF);
    // A file replaced by another moved or made in its place.
    inotify_add_watch(fd, "/etc", IN_CREATE | IN_MOVED_TO);
}

// Reads the changes told so far, and watches the files as they are now.
void takeChanges(int fd) {
    alignas(inotify_event) char buffer[4096];
    while (::read(fd, buffer, sizeof(buffer)) > 0) {
    }
    watchConfiguration(fd);
}

// A configuration file changed: the look-ups under way ask again on fresh
// threads, within the limit they have; what the threads asking under the
// former configuration answer is dropped. Without it, a look-up that asks a
// server no longer named would hold its owner until the limit.
void onConfigurationChange(evutil_socket_t fd, short, void*) {
    try {
        takeChanges(fd);
        Resolver& state = resolver();
        std::deque<uint64_t> again;
        for (auto& [id, lookup] : state.lookups)
            if (lookup->asking && lookup->done) {
                lookup->asking = false;
                ++lookup->generation;
                again.push_back(id);
            }
        state.waiting.insert(state.waiting.begin(), again.begin(), again.end());
        startWaiting();
    } catch (const std::exception& caught) {
        LOG_ERROR(std::string("nameLookup - ") + caught.what());
    }
}

// Listens for the threads' answers on the current loop.
bool listen() {
    Resolver& state = resolver();
    event_base* base = loopEventBase();
    if (state.base == base && state.wake)
        return true;
    if (state.wake) {
        // The loop it was made for is gone without releaseNameLookups: its
        // events cannot be freed safely, so they are left.
        LOG_WARNING("nameLookup - look-ups of a former loop left");
        std::lock_guard lock(hub()->mutex);
        ::close(hub()->wakeWrite);
        hub()->wakeWrite = -1;
        freeAnswers(hub()->answered);
        state.wake = nullptr;
        ::close(state.wakeRead);
        state.wakeRead = -1;
        state.changes = nullptr;
        if (state.changesFd >= 0)
            ::close(state.changesFd);
        state.changesFd = -1;
        for (auto& [id, lookup] : state.lookups)
            static_cast<void>(lookup.release());
        state.lookups.clear();
        state.waiting.clear();
    }
    if (!base)
        return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        LOG_ERROR(std::string("nameLookup - cannot make a wake-up pipe: ") + std::strerror(errno));
        return false;
    }
    // Added while look-ups are under way.
    state.wake = event_new(base, fds[0], EV_READ | EV_PERSIST, &onWake, nullptr);
    if (!state.wake) {
        ::close(fds[0]);
        ::close(fds[1]);
        LOG_ERROR("nameLookup - cannot listen for answers");
        return false;
    }
    state.base = base;
    state.wakeRead = fds[0];
    state.changesFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state.changesFd >= 0) {
        watchConfiguration(state.changesFd);
        state.changes = event_new(base, state.changesFd, EV_READ | EV_PERSIST, &onConfigurationChange, nullptr);
    }
    std::lock_guard lock(hub()->mutex);
    hub()->wakeWrite = fds[1];
    return true;
}

} // namespace

uint64_t startNameLookup(const std::string& host, unsigned port, NameLookupDone done) {
    if (!listen())
        return 0;
    Resolver& state = resolver();
    auto owned = std::make_unique<Lookup>();
    Lookup* lookup = owned.get();
    lookup->id = state.nextId++;
    lookup->host = host;
    lookup->port = port;
    lookup->done = std::move(done);
    lookup->limit = evtimer_new(state.base, &onLimit, reinterpret_cast<void*>(uintptr_t(lookup->id)));
    if (!lookup->limit)
        return 0;
    const timeval limit{nameLookupLimitMs / 1000, (nameLookupLimitMs % 1000) * 1000};
    event_add(lookup->limit, &limit);
    // Changes told while no look-up ran concern none: each reads the files
    // afresh. Taken now, they would ask this one again for nothing, and its
    // second thread might read a file being rewritten at that moment.
    if (state.lookups.empty() && state.changes)
        takeChanges(state.changesFd);
    state.lookups.emplace(lookup->id, std::move(owned));
    event_add(state.wake, nullptr);
    if (state.changes)
        event_add(state.changes, nullptr);
    state.waiting.push_back(lookup->id);
    startWaiting();
    return lookup->id;
}

void cancelNameLookup(uint64_t id) {
    auto& lookups = resolver().lookups;
    auto found = lookups.find(id);
    // Not there: delivered, past its limit or cancelled already. Without its
    // `done`: being delivered (this is its owner's call from inside).
    if (found == lookups.end() || !found->second->done)
        return;
    // A thread under way goes on; its answer matches nothing.
    forget(id);
}

void releaseNameLookups() {
    Resolver& state = resolver();
    for (auto& [id, lookup] : state.lookups)
        if (lookup->limit)
            event_free(lookup->limit);
    state.lookups.clear();
    state.waiting.clear();
    state.failedNames.clear();
    if (!state.wake)
        return;
    {
        std::lock_guard lock(hub()->mutex);
        ::close(hub()->wakeWrite);
        hub()->wakeWrite = -1;
        freeAnswers(hub()->answered);
    }
    event_free(state.wake);
    state.wake = nullptr;
    ::close(state.wakeRead);
    state.wakeRead = -1;
    if (state.changes)
        event_free(state.changes);
    state.changes = nullptr;
    if (state.changesFd >= 0)
        ::close(state.changesFd);
    state.changesFd = -1;
    state.base = nullptr;
}
