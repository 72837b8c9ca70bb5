#pragma once
// The whole encoding kit in one include: the byte reader and writer, text encodings of bytes
// (hex, base-32 forms, Base64), UTF-8 and variable-length integers. Pure functions, thread-safe.

#include "encoding/binary.hpp"
#include "encoding/fnv.hpp"
#include "encoding/hex_digit.hpp"
#include "encoding/raw_value.hpp"
#include "encoding/result.hpp"
#include "encoding/text.hpp"
#include "encoding/unicode.hpp"
#include "encoding/utf8.hpp"
#include "encoding/varint.hpp"
