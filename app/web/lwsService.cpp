#include "web/lwsService.h"

#include "web/lwsLoopback.h"

#include <libwebsockets.h>

LwsService::LwsService(std::string owner, const lws_protocols* protocols, void* user, int handshakeTimeoutSeconds)
    : owner(std::move(owner)), protocols(protocols), user(user), handshakeTimeoutSeconds(handshakeTimeoutSeconds) {}

LwsService::~LwsService() {
    stop();
}

bool LwsService::start(int port) {
    std::unique_lock lock(mutex);
    if (thread.joinable() || stopping)
        return false;
    thread = std::thread(&LwsService::run, this, port);
    serviceThreadId = thread.get_id();
    reported.wait(lock, [this] { return startReported; });
    return listening;
}

void LwsService::stop() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
        if (context)
            lws_cancel_service(context);
    }
    if (thread.joinable())
        thread.join();
}

void LwsService::wake() {
    std::lock_guard lock(mutex);
    if (context)
        lws_cancel_service(context);
}

void LwsService::run(int port) {
    // The thread's boundary: what escapes the set-up is a server that does
    // not listen, reported to start() as such; the service loop itself runs
    // only C code and the guarded callbacks.
    lws_context* created = nullptr;
    try {
        created = createLoopbackContext(owner, port, protocols, user, handshakeTimeoutSeconds);
    } catch (...) {
        created = nullptr;
    }
    {
        std::lock_guard lock(mutex);
        context = created;
        listening = created != nullptr;
        startReported = true;
    }
    reported.notify_all();
    if (!created)
        return;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                break;
        }
        // The time-out is ignored by this libwebsockets: the wait ends with
        // the library's own timers or lws_cancel_service().
        lws_service(created, 0);
    }
    {
        std::lock_guard lock(mutex);
        context = nullptr;
    }
    lws_context_destroy(created);
}
