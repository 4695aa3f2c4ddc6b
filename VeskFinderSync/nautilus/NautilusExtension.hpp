#pragma once

// Nautilus's extension header declares the module entry points without C
// linkage. Its GLib headers come first, on their own, so that only
// Nautilus's declarations are wrapped.
#include <gio/gio.h>
#include <glib-object.h>

extern "C" {
#include <nautilus-extension.h>
}
