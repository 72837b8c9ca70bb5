#pragma once
// What a caller or an implementation of Clock::async_wait_until needs beyond the clock's
// interface: the complete executor and completion-handler types.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/clock.hpp"
