// Keeps glibc's `major` and `minor` macros away from the generated control-protocol classes.
//
// <sys/sysmacros.h> defines the function-like macros major(dev) and minor(dev). The generated
// ProtocolVersion declares accessors with exactly those names, so in a translation unit that saw
// the macros `major()` silently becomes `gnu_dev_major ()`: that unit's ProtocolVersion differs
// from the one compiled into the protocol library, with no diagnostic. The build therefore
// force-includes this file, ahead of everything else, into every translation unit of the protocol
// library and of each target that links it. It includes <sys/sysmacros.h> once, so its include
// guard is set, and removes the two macros: no later include can bring them back. Code that needs
// the parts of a device number calls gnu_dev_major() and gnu_dev_minor(), which stay declared.
//
// Holds no state; nothing here runs.
#pragma once

#include <sys/sysmacros.h>

#undef major
#undef minor
