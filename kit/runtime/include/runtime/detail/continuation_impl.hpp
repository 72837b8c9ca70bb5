#pragma once
// Template definitions; included from the public header.
