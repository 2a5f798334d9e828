#pragma once

#include "runtime/msProcessSettings.h"
#include "runtime/result.h"
#include "web/clipPush.h"
#include "web/connectionDeadlines.h"
#include "web/lingeringCloser.h"
#include "web/requestData.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <microhttpd.h>
#include <mutex>
#include <string>
#include <vector>

class NetworkScanner;
class Output;
class WsServer;

// The web interface's HTTP API: ".cgi" routes on 127.0.0.1, one libmicrohttpd
// thread per connection. Almost every reply is HTTP 200 with a JSON envelope
// whose "status" carries the real result.
class HttpServer {
public:
    // What a client may make the server hold.
    struct Limits {
        size_t maxBodyBytes = 4 * 1024 * 1024;          // any route but the clip upload
        size_t maxHeaderBytes = 32 * 1024;              // request line and headers
        unsigned idleTimeoutSeconds = 30;               // no byte in either direction
        std::chrono::milliseconds headerTimeout{10000}; // accepted (or last reply) to complete header
        std::chrono::milliseconds bodyTimeout{60000};   // complete header to complete body
        unsigned maxConnections = 256;
        // A closed connection reads and drops what the client still sends
        // this long, or this much, so that an answer sent before the request
        // was read (a 413) is not lost to a reset.
        std::chrono::milliseconds lingerTime{3000};
        size_t maxLingerBytes = 32 * 1024 * 1024;
        // A clip upload is closed when its body makes no progress this long.
        std::chrono::milliseconds uploadProgressTimeout{30000};
        // Clip uploads at once; more are refused, so that uploads never hold
        // the slots that the other routes need.
        unsigned maxUploadsInFlight = 4;
        uint64_t maxClipArchiveBytes = 1024ull * 1024 * 1024; // one uploaded clip archive
        size_t maxProxyAnswerBytes = 64 * 1024 * 1024;        // body the proxy takes from a camera
        // A clip push, and the other tools (silence generation), are ended past these.
        std::chrono::milliseconds clipPushTimeLimit = ClipPush::kPushTimeLimit;
        std::chrono::milliseconds toolTimeLimit = ClipPush::kToolTimeLimit;
    };

    // What the routes reach beyond the server, given at construction and so
    // fixed before any request thread runs. A part left null is missing:
    // the output routes answer "output is not running", no camera is listed
    // or resolved, no event token is made and no event is sent.
    struct Services {
        std::shared_ptr<Output> output;
        std::shared_ptr<NetworkScanner> networkScanner;
        std::shared_ptr<WsServer> events;
        // The media server that uploaded clips are registered with and pushed to.
        MediaServerSettings mediaServer;
        // Guards the configuration files of "localdata/", which start-up
        // reads too; the server's own when null.
        std::mutex* configurationFiles = nullptr;
        // The program asked for the sensor's maximum frame rate (looked up
        // on PATH); tests put a stand-in here.
        std::string dbusSendProgram = "dbus-send";
    };

    HttpServer();
    explicit HttpServer(const Limits& limits);
    HttpServer(const Limits& limits, Services services);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    bool start(int port);
    void stop();
    // Clip uploads being received or processed now.
    unsigned uploadsInFlight() const { return uploads.load(); }
    // Connections shut down for passing their header or body deadline.
    int reclaimedConnections() const { return deadlines ? deadlines->reclaimed() : 0; }

    static std::map<std::string, std::string> parseFormData(const std::string& body);
    static std::string getArgument(const RequestData* request, std::string name);
    static std::string getHeader(const RequestData* request, std::string name);
    static std::string getQueryString(const RequestData* request);

    // Reply functions: each queues one response and returns the result.
    static MHD_Result sendResponse(MHD_Connection* connection, int status, const std::string& message,
                                   const std::string& data);
    static MHD_Result sendError(MHD_Connection* connection, int status, const std::string& message);
    static MHD_Result sendMessage(MHD_Connection* connection, int status, const std::string& message);
    static MHD_Result sendBuffer(MHD_Connection* connection, const std::string& contentType, const std::string& body);
    // Takes over `fd`: the response closes it, or this does when no response can be made.
    static MHD_Result sendFile(MHD_Connection* connection, int status, uint64_t size, int fd);
    // The Output-result convention: 500 "Http API: " + error, else 200 with
    // the data (or `successData` when given).
    static MHD_Result sendOutputResult(MHD_Connection* connection, const Result<std::string>& result,
                                       const char* successData = nullptr);

    // Clip storage: the flash ("FLASH") and SD card (any other name) clip folders.
    // The clips folder of a storage without the trailing "/", made when
    // missing (on the SD card only while it is mounted) and tested for
    // writing; fails with "Http API: Storage is not available" or
    // "Http API: Storage is not writable".
    static Result<std::string> getClipsDirectory(const std::string& storage);
    // True when `mountPoint` is itself a mounted file system (its device and
    // path match a line of /proc/self/mountinfo exactly) and `folderName`
    // exists in it or was just made there.
    static bool isStorageMounted(const std::string& mountPoint, const std::string& folderName);
    // Deletes the files of a clip from `folder` (ending with "/"); missing
    // files are no error. Names that are not safe delete nothing.
    static void removeClipFiles(const std::string& folder, const std::string& clipName);

    // Camera proxy: the camera's answer passed through with its real status.
    static MHD_Result sendProxyResponse(MHD_Connection* connection, int status,
                                        const std::vector<std::string>& headerLines, const std::string& body);

    // The route of a request path: the ".cgi" name alone ("/streams.cgi"),
    // or behind the package's path on the camera's web server
    // ("/local/kestrova/streams.cgi"); empty for any other path.
    static std::string routeName(const std::string& path);

private:
    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* uploadData, size_t* uploadDataSize, void** context);
    static void onRequestCompleted(void* cls, MHD_Connection* connection, void** context,
                                   MHD_RequestTerminationCode code);
    static void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code);
    static MHD_Result onConnectionValue(void* cls, MHD_ValueKind kind, const char* key, const char* value);
    MHD_Result route(MHD_Connection* connection, const std::string& url, RequestData* request);

    static MHD_Result onOptionsRequest(MHD_Connection* connection, RequestData* request);

    // Configuration, output and information routes.
    MHD_Result onApiCheckRequest(MHD_Connection* connection, RequestData* request);
    MHD_Result onStreamsRequest(MHD_Connection* connection, RequestData* request);
    MHD_Result onClipsRequest(MHD_Connection* connection, RequestData* request);
    MHD_Result onPlaylistsRequest(MHD_Connection* connection, RequestData* request);
    MHD_Result onTrackersRequest(MHD_Connection* connection, RequestData* request);
    MHD_Result onOutputInfoRequest(MHD_Connection* connection, RequestData* request);
    MHD_Result onAudioPushInfoRequest(MHD_Connection* connection, RequestData* request);
    MHD_Result onPlaylistSwitchRequest(MHD_Connection* connection, RequestData* request);
    MHD_Result onPlaylistQueuePushRequest(MHD_Connection* connection, RequestData* request);
    MHD_Result onPlaylistQueueClearRequest(MHD_Connection* connection, RequestData* request);
    MHD_Result onPlaylistQueueListRequest(MHD_Connection* connection, RequestData* request);
    MHD_Result onPlaylistQueuePlayNextRequest(MHD_Connection* connection, RequestData* request);
    MHD_Result onWsAuthorizationRequest(MHD_Connection* connection, RequestData* request);
    MHD_Result onNetworkCameraListRequest(MHD_Connection* connection, RequestData* request);
    MHD_Result onGetMaxFramerateRequest(MHD_Connection* connection, RequestData* request);
    MHD_Result onReportRequest(MHD_Connection* connection, RequestData* request);

    // Clip storage routes.
    MHD_Result onClipListRequest(MHD_Connection* connection, RequestData* request);
    MHD_Result onClipRemoveRequest(MHD_Connection* connection, RequestData* request);
    MHD_Result onClipPreviewRequest(MHD_Connection* connection, RequestData* request);
    MHD_Result onGetStorageRequest(MHD_Connection* connection, RequestData* request);

    // Camera proxy.
    static void* onRequestUri(void* cls, const char* uri, MHD_Connection* connection);
    MHD_Result onProxyRequest(MHD_Connection* connection, RequestData* request);
    // Clip upload and silence clips.
    MHD_Result onClipUploadData(MHD_Connection* connection, RequestData* request, const char* data, size_t size);
    MHD_Result onClipUploadRequest(MHD_Connection* connection, RequestData* request);
    MHD_Result onGenerateSilenceRequest(MHD_Connection* connection, RequestData* request);

    const Limits limits;
    const Services services;
    std::mutex ownConfigurationFiles;
    std::mutex& configurationFiles;
    MHD_Daemon* daemon = nullptr;
    std::unique_ptr<ConnectionDeadlines> deadlines;
    std::unique_ptr<LingeringCloser> closer;
    std::atomic<unsigned> uploads{0};
    // Set by stop: camera requests in flight end at once, so that the
    // library's stop, which waits for every request, waits for none of them.
    std::atomic<bool> stopping{false};
};
