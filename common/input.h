// An input file read into memory whole, once: the program parses those bytes,
// and the explain hints look at the same bytes, so that what they say is of
// what was checked, even where the input is a pipe or changes on disk.
#pragma once

#include <cstddef>

#include "owned.h"

namespace sm2tools {

struct InputFile {
    const char* path = nullptr;  // as given; "-" is standard input
    int openError = 0;           // errno of the open; 0: it opened
    bool directory = false;
    int readError = 0;      // errno of a read that failed (ENOMEM too)
    bool tooLarge = false;  // more than the limit: not read at all
    OwnedBytes bytes;       // size bytes and a NUL after them
    size_t size = 0;

    bool opened() const
    {
        return openError == 0;
    }
    // Whether the bytes are the file's, all of them.
    bool read() const
    {
        return openError == 0 && !directory && readError == 0 && !tooLarge;
    }
    // The path as the error lines and hints name it.
    const char* name() const;
};

// The most a certificate or key file may hold: far more than any does.
constexpr size_t kMostInputBytes = size_t{16} << 20;

// Reads the file at path ("-": standard input) whole, up to limit bytes.
InputFile readInputFile(const char* path, size_t limit = kMostInputBytes);

}  // namespace sm2tools
