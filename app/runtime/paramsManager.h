#pragma once

#include "cameraParameters.h"
#include "runtime/result.h"

#include <map>
#include <string>

// Access to the application's camera parameters.
class ParamsManagerBase {
public:
    virtual ~ParamsManagerBase() = default;
    virtual const std::map<std::string, std::string>& getParams() = 0;
    virtual Result<void> addParam(const std::string& name) = 0;
    virtual Result<void> registerCallback(const std::string& name, CameraParameterCallback callback) = 0;
    virtual void update() = 0;
    virtual bool updateParam(const std::string& name, const std::string& value) = 0;
    virtual void saveToFile(const std::string& path) = 0;
    virtual void loadFromFile(const std::string& path) = 0;
    virtual Result<std::string> getParam(const std::string& name, bool quiet = false) = 0;
    virtual Result<void> setParam(const std::string& name, const std::string& value) = 0;
};

// Reads the parameters of the group named after the application, caches the
// last known value of each registered one (trimmed) and writes parameters
// through the platform's "parhandclient" tool. Main thread only.
class ParamsManager : public ParamsManagerBase {
public:
    explicit ParamsManager(const std::string& appName);
    ~ParamsManager() override;
    ParamsManager(const ParamsManager&) = delete;
    ParamsManager& operator=(const ParamsManager&) = delete;

    const std::map<std::string, std::string>& getParams() override { return cache; }
    // Each failure is also logged (the trimmed value in the cache otherwise).
    Result<void> addParam(const std::string& name) override;
    Result<void> registerCallback(const std::string& name, CameraParameterCallback callback) override;
    // Re-reads every cached parameter and calls the callback of each one whose
    // value differs from the cache; the cache itself is left to updateParam.
    void update() override;
    // Stores the trimmed value under the parameter's key (the name without an
    // "<appName>." prefix, found in any letter case); true when it changed.
    // Names never added are ignored.
    bool updateParam(const std::string& name, const std::string& value) override;
    void saveToFile(const std::string& path) override;
    void loadFromFile(const std::string& path) override;
    // The trimmed value; a failure is logged unless `quiet`.
    Result<std::string> getParam(const std::string& name, bool quiet = false) override;
    // Runs "parhandclient set <name> <value>" (found on PATH) with an argument
    // vector; fails unless it exited with status 0.
    Result<void> setParam(const std::string& name, const std::string& value) override;

    void setDefaultValues();

private:
    Result<void> ensureHandle();

    std::string appName;
    std::map<std::string, std::string> cache;
    std::map<std::string, CameraParameterCallback> callbacks;
    CameraParameters* handle = nullptr;
};
