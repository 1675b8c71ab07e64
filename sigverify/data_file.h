// The signed data file as sigverify reads it: opened and sized before the
// check, then read a chunk at a time, by the check and by the explain
// build's second pass alike.
#pragma once

#include <cstddef>
#include <cstdio>

struct DataFile {
    const char* path;      // as opened, for the error lines
    FILE* stream;          // null until opened
    long size;             // taken at the open: exactly this much is read
    unsigned char* chunk;  // a buffer of chunkSize bytes
    size_t chunkSize;
};
