#pragma once

#include "encoding/binary.hpp"
#include "encoding/result.hpp"
#include "encoding/text.hpp"
#include "encoding/utf8.hpp"
#include "encoding/varint.hpp"
