/* The core support library: every public header. */
#ifndef VLIBC_VLIBC_H
#define VLIBC_VLIBC_H

#include "vlibc/conf.h"
#include "vlibc/credentials.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/list.h"
#include "vlibc/listing.h"
#include "vlibc/lock_table.h"
#include "vlibc/proc.h"
#include "vlibc/unicode.h"

#endif
