#pragma once

#include "TimeFields.h"

// Sets the process's time zone ("TZ") for the lifetime of the object and restores the
// previous setting afterwards, with the library's own guard. Only for single-threaded test
// code: the zone is global.
using ScopedTimeZone = TimeFields::ZoneScope;
