/*
 * Appends Base64-encoded event lines to one of two log files in a folder under /tmp. Each WriteLog
 * call opens the folder without following links and opens or creates both files. OpenChosenFile
 * then picks the file to write: the first while it is under SWITCH_SIZE, else the second, else the
 * older of the two, which is emptied first. FormatLine builds the plain line, base64_encode turns
 * it into text, and a single write appends it. No state is kept between calls.
 */
#include "TokvarLog.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace OS {

namespace {

constexpr const char* X_TMP_FOLDER = "/tmp";
// The folder is shared by the daemon and every signing user, so all may create files in it;
// the sticky bit keeps each from removing or replacing another's files.
constexpr mode_t X_FOLDER_MODE = 01777;
// Every user appends to the same two files.
constexpr mode_t X_FILE_MODE = 0666;

// Indexed by the TOKVAR_LOG_* value; FormatLine checks the range before using it.
const char* const X_EVENT_NAMES[] = {"Insert", "Remove", "Sign"};

// Owns one descriptor and closes it when destroyed; Release hands it over without closing.
class CFd {
public:
    explicit CFd(int fd = -1) : m_fd(fd) {}
    ~CFd() { Reset(); }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1)
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// The folder, never through a link; created when missing.
int X_OpenFolder()
{
    char path[PATH_MAX];
    if (!CTokvarLog::GetTmpPath(path, sizeof(path)))
        return -1;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(path, flags);
    // Only a missing folder is created. EEXIST from mkdir covers another process creating it at
    // the same moment, and the second open then takes that folder.
    if (fd < 0 && errno == ENOENT) {
        if (mkdir(path, X_FOLDER_MODE) != 0 && errno != EEXIST)
            return -1;
        fd = open(path, flags);
    }
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        close(fd);
        return -1;
    }
    // Our own folder gets its mode whatever the umask or an older version made of it.
    if (st.st_uid == geteuid() && (st.st_mode & 07777) != X_FOLDER_MODE)
        fchmod(fd, X_FOLDER_MODE);
    return fd;
}

struct X_FileState {
    bool existed;
    uint64_t size;
    time_t mtime;
};

// Opens a log file for appending, creating it when missing. Only a plain file with one name
// is taken: a link, a device or a second name of another file could aim the write elsewhere.
int X_OpenLogFile(int folder, const char* name, X_FileState& state)
{
    // O_NONBLOCK keeps an open of a named pipe that has no reader from hanging; fstat then rejects
    // the pipe as not a plain file.
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    state.existed = true;
    int fd = openat(folder, name, flags);
    if (fd < 0 && errno == ENOENT) {
        state.existed = false;
        // O_EXCL makes creation fail if another process made the file in the meantime, so an
        // existing file is never taken as new. fchmod restores the bits that the umask may have
        // removed.
        fd = openat(folder, name, flags | O_CREAT | O_EXCL, X_FILE_MODE);
        if (fd >= 0)
            fchmod(fd, X_FILE_MODE);
    }
    if (fd < 0)
        return -1;
    struct stat st;
    // A count of more than one name means the file is also reachable from elsewhere, so it is
    // refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        close(fd);
        return -1;
    }
    state.size = static_cast<uint64_t>(st.st_size);
    state.mtime = st.st_mtime;
    return fd;
}

std::string X_UserName()
{
    // USER is used first, then the password entry of the effective user, and failing both the
    // numeric user ID.
    const char* user = getenv("USER");
    if (user != nullptr)
        return user;
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof(buffer), &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(static_cast<unsigned>(geteuid()));
}

}  // namespace

bool CTokvarLog::GetTmpPath(char* out, size_t size)
{
    const int n = std::snprintf(out, size, "%s/%s", X_TMP_FOLDER, FOLDER_NAME);
    return n > 0 && static_cast<size_t>(n) < size;
}

bool CTokvarLog::GetFilePath(char* out, size_t size, const char* fileName)
{
    const int n = std::snprintf(out, size, "%s/%s/%s", X_TMP_FOLDER, FOLDER_NAME, fileName ? fileName : "");
    return fileName != nullptr && n > 0 && static_cast<size_t>(n) < size;
}

bool CTokvarLog::IsFileEXist(const char* path)
{
    struct stat st;
    // Also true when stat fails for a reason other than a missing file, such as denied search
    // permission.
    return stat(path, &st) == 0 || errno != ENOENT;
}

uint64_t CTokvarLog::get_file_size(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

time_t CTokvarLog::get_file_time(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 ? st.st_mtime : 0;
}

int CTokvarLog::OpenChosenFile(char* pathOut, size_t pathSize)
{
    CFd folder(X_OpenFolder());
    if (folder.Get() < 0)
        return -1;
    X_FileState s1, s2;
    CFd f1(X_OpenLogFile(folder.Get(), FILE_NAME_1, s1));
    CFd f2(X_OpenLogFile(folder.Get(), FILE_NAME_2, s2));
    if (f1.Get() < 0 || f2.Get() < 0)
        return -1;
    const char* name = FILE_NAME_1;
    CFd* chosen = &f1;
    // Example: file 1 at 614400 bytes and file 2 at 1000 bytes picks file 2. If both are at 614400
    // or more, the older one by modification time is picked and emptied, and a tie goes to file 1.
    if ((!s1.existed && !s2.existed) || s1.size < SWITCH_SIZE) {
        // file 1
    } else if (s2.size < SWITCH_SIZE) {
        name = FILE_NAME_2;
        chosen = &f2;
    } else {
        if (s1.mtime - s2.mtime > 0) {
            name = FILE_NAME_2;
            chosen = &f2;
        }
        if (ftruncate(chosen->Get(), 0) != 0)
            return -1;
    }
    if (pathOut != nullptr && !GetFilePath(pathOut, pathSize, name))
        return -1;
    // The chosen descriptor leaves its owner; the other file and the folder close when this
    // returns.
    return chosen->Release();
}

int CTokvarLog::Init(char* out, size_t size)
{
    // The file is only opened and closed again; the result tells whether a write could take place.
    CFd fd(OpenChosenFile(out, size));
    return fd.Get() >= 0 ? 1 : 0;
}

size_t CTokvarLog::FormatLine(int kind, const char* text, const struct tm& local, int milliseconds, const char* user,
                              char* out, size_t size)
{
    if (kind < TOKVAR_LOG_INSERT || kind > TOKVAR_LOG_SIGN || out == nullptr || size == 0)
        return 0;
    char shortText[TEXT_LIMIT + 1];
    // Text past 16 characters is dropped; the explicit terminator covers the case where strncpy
    // leaves none.
    std::strncpy(shortText, text ? text : "", TEXT_LIMIT);
    shortText[TEXT_LIMIT] = '\0';
    const int n = std::snprintf(out, size, "[%02d.%02d.%02d-%02d:%02d:%02d.%03d][%s][%s][%s]\r\n",
                                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec, milliseconds, user ? user : "", shortText, X_EVENT_NAMES[kind]);
    if (n < 0)
        return 0;
    // snprintf reports the length it wanted, so a cut line is counted as size - 1, the characters
    // actually in out. Example: size 2049 and a 2100-character line give 2048.
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

void CTokvarLog::WriteLog(int kind, const char* text)
{
    if (text == nullptr)
        return;
    CFd fd(OpenChosenFile(nullptr, 0));
    if (fd.Get() < 0)
        return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm local;
    const time_t seconds = tv.tv_sec;
    if (localtime_r(&seconds, &local) == nullptr)
        return;
    const std::string user = X_UserName();
    char line[LINE_LIMIT + 1];
    // tv_usec / 1000 gives the milliseconds, from 0 to 999.
    const size_t n = FormatLine(kind, text, local, static_cast<int>(tv.tv_usec / 1000), user.c_str(), line, sizeof(line));
    if (n == 0)
        return;
    char* encoded = base64_encode(reinterpret_cast<const unsigned char*>(line), n);
    if (encoded == nullptr)
        return;
    std::string stored(encoded);
    base64_free(encoded);
    stored += "\r\n";
    // One write of a file opened for appending keeps lines of concurrent writers whole.
    const ssize_t written = write(fd.Get(), stored.data(), stored.size());
    (void)written;
}

char* base64_encode(const unsigned char* data, size_t length)
{
    if (data == nullptr && length != 0)
        return nullptr;
    // Four characters are needed for each started group of three bytes: 10 bytes take 16
    // characters, plus one for the terminator.
    const size_t outLength = 4 * ((length + 2) / 3);
    char* out = static_cast<char*>(std::malloc(outLength + 1));
    if (out == nullptr)
        return nullptr;
    // EVP_EncodeBlock takes an int length; lines here are far shorter.
    if (length > 0x7FFFFFFFu / 2) {
        std::free(out);
        return nullptr;
    }
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), data, static_cast<int>(length));
    out[n < 0 ? 0 : n] = '\0';
    return out;
}

void base64_free(char* text)
{
    std::free(text);
}

}  // namespace OS
