#pragma once
// What a caller of the library's camera and card imports needs: the
// camera module's items, plans, seen lists, progress and reports.

#include "qor/index/camera/import.hpp"
#include "qor/index/camera/memory.hpp"
#include "qor/index/camera/seen.hpp"
#include "qor/index/camera/storage.hpp"
#include "qor/index/library/library.hpp"
