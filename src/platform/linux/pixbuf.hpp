#pragma once
// Our RGBA images as GDK pixbufs.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/shell.hpp"

namespace qm::platform::gtk {

// A new pixbuf holding a copy of the image; the caller owns the reference.
inline GdkPixbuf* pixbuf_from(const Image& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace qm::platform::gtk
