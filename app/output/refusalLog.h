#pragma once

#include <map>
#include <string>
#include <vector>

// The steps of the reconciliation pass that the media server refuses (a
// setting it will not take, such as an empty default playlist): a refusal is
// logged when it starts, or when its reason changes, and its end once, so a
// setting that stays wrong does not fill the log with a line every pass
// while each pass still tries it again. For the worker thread only.
class RefusalLog {
public:
    // `prefix` starts every line, e.g. "output0 - ".
    explicit RefusalLog(std::string prefix);

    // The media server refused the step for `reason`: logged as an error
    // unless the step is already refused for that reason.
    void refused(const std::string& step, const std::string& reason);
    // The step went through: the end of its refusal, if it was refused, is
    // logged.
    void accepted(const std::string& step);
    // The step is no longer tried (its setting went away): its refusal ends
    // without a line.
    void forget(const std::string& step);

    bool isRefused(const std::string& step) const;
    // The refused steps, in order of their names.
    std::vector<std::string> steps() const;

private:
    const std::string prefix;
    // Each refused step with the reason logged for it.
    std::map<std::string, std::string> reasons;
};
