#pragma once

#include <QString>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace testutil {

// A fresh directory below the system temp dir, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Changes the working directory for the lifetime of the object.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& dir);
    ~ScopedCwd();

private:
    std::filesystem::path old_;
};

// Sets an environment variable for the lifetime of the object (tzset() follows a TZ change).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string readFile(const std::filesystem::path& path);

// Saves a picture of the widget into the build tree's artifacts folder; returns its path.
std::string savePicture(QWidget* widget, const std::string& name);

// Runs `answer` on the modal widget that the next modal run shows (GUI thread, via timer).
void answerNextModal(std::function<void(QWidget*)> answer, int timeoutMs = 5000);

} // namespace testutil
