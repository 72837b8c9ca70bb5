#pragma once
// Errors, results, logging and run-time issue reporting.
#include "diagnostics/error.hpp"
#include "diagnostics/issue.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/result.hpp"
