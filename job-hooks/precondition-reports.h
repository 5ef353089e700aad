#pragma once

// Under C++ GLib names the function of a precondition report by its whole
// signature ("int main()"); the job hooks' reports name it "main". Include
// this after the GLib headers.

#include <glib.h>

#undef G_STRFUNC
#define G_STRFUNC (static_cast<const char*>(__func__))
