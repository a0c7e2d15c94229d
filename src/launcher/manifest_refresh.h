// The built-in offline manifest and the news slides of the page.
#pragma once

#include <vector>

#include "launcher/app_state.h"
#include "manifest/manifest.h"

namespace launcher {

// The manifest that stands until a remote one has loaded: no files, no
// archives, one offline channel with one news item.
manifest::ManifestPtr bootstrapManifest();

// The active channel's news as slides (trimmed; entries without title and body
// left out; an empty title becomes "Новость"); never empty.
std::vector<NewsSlide> manifestNewsSlides(const manifest::ManifestPtr& m);

}  // namespace launcher
