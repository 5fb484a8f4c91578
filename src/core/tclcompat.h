/*
 * tclcompat.h --
 *
 *	What differs between the Tcl versions the extension builds against
 *	(8.6 and 9), in one place. Everything else is written once for both.
 */

#ifndef SEALIX_TCLCOMPAT_H
#define SEALIX_TCLCOMPAT_H

#include <tcl.h>

#include <climits>
#include <cstddef>

/* Tcl 9 counts list elements and string lengths in Tcl_Size; Tcl 8.6 in int. */
#ifndef TCL_SIZE_MAX
typedef int Tcl_Size;
#define TCL_SIZE_MAX INT_MAX
#endif

/* The largest block Tcl's allocator takes: 8.6 sizes blocks in unsigned int, 9 in size_t. */
#if TCL_MAJOR_VERSION < 9
constexpr size_t tclAllocMax = UINT_MAX;
using TclAllocSize = unsigned int;
#else
constexpr size_t tclAllocMax = SIZE_MAX;
using TclAllocSize = size_t;
#endif

/*
 * Free procedures are written with Tcl 9's signature (void *); Tcl 8.6's
 * Tcl_FreeProc takes char *, so it gets an adapter with its own signature
 * (calling through a cast function pointer would be undefined).
 */
#if TCL_MAJOR_VERSION < 9
template <void (*Proc)(void *)> void FreeProcAdapter(char *block) { Proc(block); }
template <void (*Proc)(void *)> constexpr Tcl_FreeProc *AsTclFreeProc() { return FreeProcAdapter<Proc>; }
#else
template <void (*Proc)(void *)> constexpr Tcl_FreeProc *AsTclFreeProc() { return Proc; }
#endif

/*
 * The closeProc slot of a channel type that closes through close2Proc:
 * 8.6 wants the marker TCL_CLOSE2PROC there, 9 has no such slot any more
 * (it must stay NULL).
 */
#if TCL_MAJOR_VERSION < 9
#define SEALIX_CLOSEPROC_SLOT TCL_CLOSE2PROC
#else
#define SEALIX_CLOSEPROC_SLOT nullptr
#endif

/*
 * The bytes of a value taken as a byte array: Tcl 9 refuses a value with
 * characters beyond U+00FF (NULL, with a message when INTERP is given),
 * Tcl 8.6 keeps the low byte of each character.
 */
#if TCL_MAJOR_VERSION < 9
inline unsigned char *SealixGetBytes(Tcl_Interp *, Tcl_Obj *obj, Tcl_Size *length) {
    return Tcl_GetByteArrayFromObj(obj, length);
}
#else
inline unsigned char *SealixGetBytes(Tcl_Interp *interp, Tcl_Obj *obj, Tcl_Size *length) {
    return Tcl_GetBytesFromObj(interp, obj, length);
}
#endif

#endif /* SEALIX_TCLCOMPAT_H */
