// The signed data file as sigverify reads it: opened and sized before the
// check, then read a chunk at a time, by the check and by the explain
// build's second pass alike.
#pragma once

#include <cstddef>

#include "common/owned.h"

struct DataFile {
    const char* path;            // as opened, for the error lines
    sm2tools::OwnedFile stream;  // null until opened
    long size;                   // taken at the open: exactly this much is read
    sm2tools::OwnedBytes chunk;  // a buffer of chunkSize bytes
    size_t chunkSize;
};
