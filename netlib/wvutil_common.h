// Shared types of the network and utility library: a byte array and its pointer, the
// set of byte values, colour and registry-key integers, and the records of a POSIX
// mutex and its attribute. Types only; no routine lives here.
#pragma once

#include <pthread.h>

#include <bitset>
#include <cstdint>

// A run of bytes addressed from a raw buffer (the buffer's owner decides its size).
using TWvByteArray = uint8_t[];
using PWvByteArray = uint8_t*;

// A set of the 256 byte values (indexed by the byte as unsigned char).
using WvCharSet = std::bitset<256>;

// A colour as 0x00BBGGRR and a registry-key handle; kept for callers that pass them
// through, nothing in the library interprets them.
using TWvColor = uint32_t;
using TWvRegKey = uint32_t;

// The POSIX mutex record and its attribute record (TTavoComponentCritical keeps them).
using TWvMutex = pthread_mutex_t;
using TWvMutexAttr = pthread_mutexattr_t;
