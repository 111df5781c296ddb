#pragma once
// What a caller of the library's camera and card imports needs: the
// camera module's items, plans, seen lists, progress and reports.

#include "qor/library/core/library.hpp"
#include "qor/media/camera/import.hpp"
#include "qor/media/camera/memory.hpp"
#include "qor/media/camera/seen.hpp"
#include "qor/media/camera/storage.hpp"
