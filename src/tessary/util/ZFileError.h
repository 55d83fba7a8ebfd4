// Error codes of the archive library: what ZFileGetLastError answers and the codes its error texts carry.
#pragma once

#include <cstdint>

namespace Veltrane::Tessary {

enum ZFileError : int32_t {
    ZFILE_ERROR_FILE_NOT_FOUND = 2,
    ZFILE_ERROR_INVALID_HANDLE = 6,
    ZFILE_ERROR_END_OF_FILE = 38,
    ZFILE_ERROR_INVALID_PARAMETER = 87,
    ZFILE_ERROR_CANNOT_OPEN = 104,
    ZFILE_ERROR_NOT_ARCHIVE = 108,
    ZFILE_ERROR_FILE_INVALID = 1006,
    ZFILE_ERROR_OPEN_FAILED = 2012,
    ZFILE_ERROR_NOT_LOCAL = 2100,
    ZFILE_ERROR_INIT_TABLE = 2200,
    ZFILE_ERROR_OUT_OF_HANDLES = 2201,
};

}  // namespace Veltrane::Tessary
