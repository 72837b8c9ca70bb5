#pragma once

#include "encoding/binary.hpp"
#include "encoding/raw_value.hpp"
#include "encoding/result.hpp"
#include "encoding/text.hpp"
#include "encoding/unicode.hpp"
#include "encoding/utf8.hpp"
#include "encoding/varint.hpp"
