// The plug and signing log: one Base64 line per token insertion, removal or signature in two
// rotating files under /tmp/.ZANBUkeyLog, shared by the daemon and every signing process.
#ifndef TOKVAR_LOG_H
#define TOKVAR_LOG_H

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace OS {

enum TOKVAR_LOG_EVENT : int {
    TOKVAR_LOG_INSERT = 0,
    TOKVAR_LOG_REMOVE = 1,
    TOKVAR_LOG_SIGN = 2,
};

class CTokvarLog {
public:
    static constexpr const char* FOLDER_NAME = ".ZANBUkeyLog";
    static constexpr const char* FILE_NAME_1 = "zanb_vrxkey_1.uklog";
    static constexpr const char* FILE_NAME_2 = "zanb_vrxkey_2.uklog";
    static constexpr uint64_t SWITCH_SIZE = 614400;  // a file of this size takes no more lines
    static constexpr size_t TEXT_LIMIT = 16;
    static constexpr size_t LINE_LIMIT = 2048;

    // Appends the line of an event (TOKVAR_LOG_*) with the text (at most 16 characters used).
    // Failures are silent: the log never stops its caller.
    static void WriteLog(int kind, const char* text);

    // Prepares the folder and the files and writes the chosen file's path into out (room for
    // PATH_MAX bytes); 1 when a file was chosen, else 0. A full older file is emptied here.
    static int Init(char* out, size_t size);
    // The folder path, "/tmp/.ZANBUkeyLog"; false when it does not fit.
    static bool GetTmpPath(char* out, size_t size);
    static bool GetFilePath(char* out, size_t size, const char* fileName);

    static bool IsFileEXist(const char* path);
    static uint64_t get_file_size(const char* path);
    static time_t get_file_time(const char* path);

    // The plain line before encoding: "[yyyy.mm.dd-hh:mm:ss.mmm][user][text][event]\r\n", cut
    // to LINE_LIMIT characters; empty for an unknown kind.
    static size_t FormatLine(int kind, const char* text, const struct tm& local, int milliseconds, const char* user,
                             char* out, size_t size);

private:
    // Opens the chosen file for appending (descriptor, or -1), refusing links and anything
    // that is not a plain file of one name.
    static int OpenChosenFile(char* pathOut, size_t pathSize);
};

// Standard Base64 (RFC 4648, "=" padding, no line breaks) into a new zero-terminated text,
// released with base64_free; null when out of memory.
char* base64_encode(const unsigned char* data, size_t length);
void base64_free(char* text);

}  // namespace OS

#endif  // TOKVAR_LOG_H
