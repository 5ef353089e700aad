#pragma once

// Under C++ GLib names the function of a precondition report by its whole
// signature ("int main()"); our programs' reports name it "main". Include
// this after the GLib headers.

#include <glib.h>

#undef G_STRFUNC
#define G_STRFUNC (static_cast<const char*>(__func__))

/// The report a failed g_return_val_if_fail(expression, ...) makes, for a
/// condition that must be evaluated even where G_DISABLE_CHECKS takes those
/// macros out (a call with an effect). expression is the condition's text.
#define report_failed_precondition(expression) g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, expression)
