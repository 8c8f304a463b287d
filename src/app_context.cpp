/*
 * Builds the start-up AppContext: fixed identity strings fill the configuration and package
 * fields, each embedded icon PNG is decoded through gdk-pixbuf into straight RGBA, and the decoded
 * icons are ordered by width. main_window_spec then copies the main window's settings into the
 * shell's window description.
 */
#include "app_context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

#include <memory>

#include "app_identity.hpp"
#include "embedded.hpp"

namespace qm {
namespace {

// Decodes one embedded PNG into straight RGBA; none when it cannot be read.
std::optional<platform::Image> decode_png(std::span<const unsigned char> png) {
  std::unique_ptr<GdkPixbufLoader, decltype(&g_object_unref)> loader(gdk_pixbuf_loader_new_with_type("png", nullptr),
                                                                    &g_object_unref);
  // Creating the loader can fail; once it exists, the unique_ptr unrefs it on every return below.
  if (!loader) return std::nullopt;
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
  // The loader is closed even when the write failed, and either failure drops the image.
  if (!gdk_pixbuf_loader_close(loader.get(), nullptr) || !written) return std::nullopt;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  // Only 8-bit samples can be copied byte for byte below, so any other depth gives no image.
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) return std::nullopt;
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  platform::Image image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  image.rgba.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    // Rows are stride bytes apart and may be padded past width * channels, so each row starts from
    // the stride. Without alpha a pixel has 3 bytes and gets alpha 255.
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guchar* p = row + x * channels;
      image.rgba.insert(image.rgba.end(), {p[0], p[1], p[2], alpha ? p[3] : guchar{255}});
    }
  }
  return image;
}

}  // namespace

AppContext build_app_context(const AssetTable& frontend) {
  AppContext context;
  context.config.product_name = std::string(kAppName);
  context.config.version = std::string(kAppVersion);
  context.config.identifier = std::string(kAppIdentifier);
  context.config.main_window.title = std::string(kAppName);
  context.config.content_security_policy = std::string(kContentSecurityPolicy);
  context.config.deep_link_scheme = "quillmarsh";
  context.package = {std::string(kAppName), std::string(kAppVersion), "Quillmarsh for Linux"};
  for (const EmbeddedFile& file : kEmbeddedIcons) {
    if (auto image = decode_png(file.bytes)) context.default_window_icon.push_back(std::move(*image));
  }
  // Ordered by width, smallest first, whatever order the embedded table lists the icons in; an
  // icon that fails to decode is simply missing.
  std::ranges::sort(context.default_window_icon, {}, &platform::Image::width);
  // Only a pointer is kept, so the asset table must outlive the returned context.
  context.frontend = &frontend;
  return context;
}

// A field-by-field copy; the minimum width and height become one pair.
platform::WindowSpec main_window_spec(const MainWindowConfig& config) {
  platform::WindowSpec spec;
  spec.label = config.label;
  spec.page = config.page;
  spec.title = config.title;
  spec.width = config.width;
  spec.height = config.height;
  spec.min_size = std::pair{config.min_width, config.min_height};
  spec.centred = config.centred;
  spec.visible = config.visible;
  return spec;
}

}  // namespace qm
