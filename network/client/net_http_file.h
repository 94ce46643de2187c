// Stores the body of an HTTP response in a file, exactly as the server sent it (no line end
// conversion, NUL bytes kept), of any size, in fixed memory: each piece is written from the
// reader's buffer as it comes, into a temporary file of its own beside the file (see
// net_file_replace), which replaces the file only when the owner says the fetch was whole and
// its status 2xx. Anything else leaves the file as it was and removes the temporary file.
//
// Who calls what: the owner opens and finishes the sink while no connection uses it; the
// HTTP client calls begin_body and take_body on its connection thread in between.
#pragma once

#include <stdint.h>

#include "network/client/net_http_response.h"
#include "network/system/net_file_replace.h"

class net_http_file_sink : public net_http_body_sink {
public:
    static constexpr int name_capacity = 4096;

    net_http_file_sink() = default;
    // Removes a temporary file still open.
    ~net_http_file_sink();
    net_http_file_sink(const net_http_file_sink &) = delete;
    net_http_file_sink &operator=(const net_http_file_sink &) = delete;

    // Creates a new temporary file beside `file` for the next body. false, with the reason in
    // failure(), when the name is too long or the file cannot be created.
    bool open(const char *file);
    // Only a 2xx body is written; another is read to its end and dropped.
    bool begin_body(int status) override;
    bool take_body(const uint8_t *bytes, uint32_t n) override;
    // Ends the fetch: with `whole` (the client's outcome was a whole response), a 2xx status
    // and every byte written, the temporary file replaces the file and the result is true;
    // otherwise it is removed and the file stays as it was. Nothing when not open.
    bool finish(bool whole);
    // Body bytes written to the temporary file so far.
    uint64_t written() const { return bytes_written; }
    // Why the body was not stored ("cannot write x.Ab3dE9.tmp: No space left on device"); "" when
    // nothing failed.
    const char *failure() const { return failure_text; }

private:
    void discard();

    net_file_replace file;
    int status = 0;
    bool write_failed = false;
    uint64_t bytes_written = 0;
    char failure_text[name_capacity + 160] = "";
};
