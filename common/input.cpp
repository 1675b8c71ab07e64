/*
 * Opens a path or standard input and reads it to its end into one malloc'd buffer. Failures are
 * recorded in the returned InputFile, not printed. Its bytes are set only when the end is reached
 * within the limit.
 */
#include "input.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace sm2tools {

const char* InputFile::name() const
{
    return strcmp(path, "-") == 0 ? "(standard input)" : path;
}

namespace {

// Reads the stream to its end into in->bytes, growing the buffer as it goes;
// a regular file's size is the first guess.
void readStream(FILE* fp, size_t limit, size_t guess, InputFile* in)
{
    // The byte beyond the guess lets the first fread fall short and see the end: a 10-byte file is
    // asked for 11. At the limit, it is the byte that shows the input is too large.
    size_t capacity = (guess < limit ? guess : limit) + 1;
    OwnedBytes buf(static_cast<unsigned char*>(malloc(capacity + 1)));
    size_t size = 0;
    while (buf != nullptr) {
        size += fread(buf.get() + size, 1, capacity - size, fp);
        if (ferror(fp)) {
            in->readError = errno != 0 ? errno : EIO;
            return;
        }
        if (size > limit) {
            in->tooLarge = true;
            return;
        }
        if (feof(fp)) {
            buf.get()[size] = '\0';
            in->bytes = std::move(buf);
            in->size = size;
            return;
        }
        if (size == capacity) {
            size_t grown = capacity * 2 < limit + 1 ? capacity * 2 : limit + 1;
            auto* more = static_cast<unsigned char*>(realloc(buf.get(), grown + 1));
            if (more == nullptr) {
                break;
            }
            // realloc has already freed or reused the old block, so buf must let go without
            // freeing it.
            static_cast<void>(buf.release());
            buf.reset(more);
            capacity = grown;
        }
    }
    in->readError = ENOMEM;
}

}  // namespace

InputFile readInputFile(const char* path, size_t limit)
{
    InputFile in;
    in.path = path;
    const bool standardInput = strcmp(path, "-") == 0;
    // Null for standard input, so that stdin is not closed on return.
    OwnedFile opened(standardInput ? nullptr : fopen(path, "rb"));
    FILE* fp = standardInput ? stdin : opened.get();
    if (fp == nullptr) {
        in.openError = errno != 0 ? errno : ENOENT;
        return in;
    }
    struct stat st;
    size_t guess = 4096;
    if (fstat(fileno(fp), &st) == 0) {
        in.directory = S_ISDIR(st.st_mode);
        if (S_ISREG(st.st_mode) && st.st_size > 0) {
            guess = static_cast<size_t>(st.st_size);
        }
    }
    if (!in.directory) {
        // Keeps an earlier call's errno from being reported as the read's.
        errno = 0;
        readStream(fp, limit, guess, &in);
    }
    return in;
}

}  // namespace sm2tools
