/*
 * tclcompat.h --
 *
 *	What differs between the Tcl versions the extension builds against,
 *	in one place.
 */

#ifndef SEALIX_TCLCOMPAT_H
#define SEALIX_TCLCOMPAT_H

#include <tcl.h>

/* Tcl 9 counts list elements and string lengths in Tcl_Size; Tcl 8.6 in int. */
#ifndef TCL_SIZE_MAX
typedef int Tcl_Size;
#endif

#endif /* SEALIX_TCLCOMPAT_H */
