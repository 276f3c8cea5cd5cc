#include "platform/mount_table.h"

#include <cstdlib>
#include <cstring>

namespace plova::platform {

namespace {

// Overlays made of folders seen through other overlays are followed this deep; further is
// undecided.
constexpr std::int32_t MAX_NESTING = 8;
// The places that one file may be read from: an overlay has at most 500 lower folders, each
// of which may itself be seen through an overlay. More is undecided.
constexpr std::int32_t MAX_PLACES = 1024;

// Cuts the next field off `*cursor` at `separator` (or the end), NUL-terminating it in place;
// null when nothing is left.
char* next_field(char** cursor, char separator) {
    char* start = *cursor;
    if (start == nullptr || *start == '\0') return nullptr;
    char* end = std::strchr(start, separator);
    if (end != nullptr) {
        *end = '\0';
        *cursor = end + 1;
    } else {
        *cursor = start + std::strlen(start);
    }
    return start;
}

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// Undoes the table's own escapes in place: a backslash and three octal digits stand for that
// byte (a space, a tab, a newline, a backslash, and in options a comma).
void unescape_table(char* s) {
    char* to = s;
    for (const char* from = s; *from != '\0';) {
        if (from[0] == '\\' && is_octal(from[1]) && is_octal(from[2]) && is_octal(from[3])) {
            *to++ = static_cast<char>(((from[1] - '0') << 6) | ((from[2] - '0') << 3) |
                                      (from[3] - '0'));
            from += 4;
        } else {
            *to++ = *from++;
        }
    }
    *to = '\0';
}

// Undoes the escapes of a mount option's value in place: a backslash stands for the character
// after it (a comma or a colon in a folder's name).
void unescape_option(char* s) {
    char* to = s;
    for (const char* from = s; *from != '\0'; ++from) {
        if (*from == '\\' && from[1] != '\0') ++from;
        *to++ = *from;
    }
    *to = '\0';
}

// "major:minor" as one number; false when it is not that.
bool parse_device(const char* text, std::uint64_t* device) {
    std::uint64_t major = 0, minor = 0;
    const char* p = text;
    if (*p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; ++p)
        major = (major * 10 + static_cast<std::uint64_t>(*p - '0')) & 0xffffffffu;
    if (*p++ != ':' || *p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; ++p)
        minor = (minor * 10 + static_cast<std::uint64_t>(*p - '0')) & 0xffffffffu;
    *device = major << 32 | minor;
    return *p == '\0';
}

// A growing array of the lower folders of every overlay.
struct Layers {
    const char** items = nullptr;
    std::int32_t count = 0;
    std::int32_t capacity = 0;
};

bool push_layer(Layers* layers, const char* folder) {
    if (layers->count == layers->capacity) {
        const std::int32_t grown = layers->capacity == 0 ? 64 : 2 * layers->capacity;
        void* more = std::realloc(layers->items, static_cast<std::size_t>(grown) * sizeof(char*));
        if (more == nullptr) return false;
        layers->items = static_cast<const char**>(more);
        layers->capacity = grown;
    }
    layers->items[layers->count++] = folder;
    return true;
}

// Splits a lowerdir value (table escapes undone) at each colon that no backslash escapes, and
// adds its folders; "::" (before data-only folders) gives an empty one, left out.
bool push_lowers(Layers* layers, char* value) {
    char* start = value;
    for (char* p = value;; ++p) {
        if (*p == '\\' && p[1] != '\0') {
            ++p;
            continue;
        }
        if (*p != ':' && *p != '\0') continue;
        const bool last = *p == '\0';
        *p = '\0';
        unescape_option(start);
        if (*start != '\0' && !push_layer(layers, start)) return false;
        if (last) return true;
        start = p + 1;
    }
}

// Reads an overlay's folders from its options (the table's last field).
bool parse_overlay_options(char* options, Mount* mount, Layers* layers) {
    char* cursor = options;
    while (char* option = next_field(&cursor, ',')) {
        char* value = std::strchr(option, '=');
        if (value == nullptr) continue;
        *value++ = '\0';
        unescape_table(value);
        if (std::strcmp(option, "metacopy") == 0) {
            mount->metacopy = std::strcmp(value, "on") == 0;
        } else if (std::strcmp(option, "upperdir") == 0) {
            unescape_option(value);
            mount->upper = value;
        } else if (std::strcmp(option, "lowerdir") == 0) {
            if (!push_lowers(layers, value)) return false;
        } else if (std::strcmp(option, "lowerdir+") == 0 || std::strcmp(option, "datadir+") == 0) {
            unescape_option(value);
            if (!push_layer(layers, value)) return false;
        }
    }
    return true;
}

// Parses one line of the table into `mount`: false for a line that does not parse.
// ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER-OPTIONS
bool parse_line(char* line, bool metacopy_by_default, Mount* mount, Layers* layers,
                bool* no_memory) {
    char* cursor = line;
    char* fields[6];
    for (char*& field : fields)
        if ((field = next_field(&cursor, ' ')) == nullptr) return false;
    char* tag = nullptr;
    while ((tag = next_field(&cursor, ' ')) != nullptr && std::strcmp(tag, "-") != 0) {
    }
    char* type = next_field(&cursor, ' ');
    char* source = next_field(&cursor, ' ');
    if (tag == nullptr || type == nullptr || source == nullptr ||
        !parse_device(fields[2], &mount->device))
        return false;
    unescape_table(fields[3]);
    unescape_table(fields[4]);
    mount->root = fields[3];
    mount->point = fields[4];
    mount->overlay = std::strcmp(type, "overlay") == 0;
    if (!mount->overlay) return true;
    mount->metacopy = metacopy_by_default;
    const std::int32_t first = layers->count;
    if (!parse_overlay_options(cursor, mount, layers)) {
        *no_memory = true;
        return false;
    }
    mount->first_lower = first;
    mount->lower_count = layers->count - first;
    return true;
}

// ------------------------------------------------------------------- places of files

// A file's place: the device of its file system and its path within it ("/..."), or with
// `below` every file under that folder. Owns path.
struct Place {
    std::uint64_t device = 0;
    char* path = nullptr;
    bool below = false;
};

// a + b, where b is empty or starts with '/'; a may be "/" itself. Null without memory.
char* joined(const char* a, const char* b) {
    const std::size_t na = std::strcmp(a, "/") == 0 && *b != '\0' ? 0 : std::strlen(a);
    const std::size_t nb = std::strlen(b);
    auto* s = static_cast<char*>(std::malloc(na + nb + 1));
    if (s == nullptr) return nullptr;
    std::memcpy(s, a, na);
    std::memcpy(s + na, b, nb + 1);
    return s;
}

// Whether the mount point `point` is the folder `path` or one above it; where so, `*rest` is
// what follows it in path ("" or "/...").
bool holds(const char* point, const char* path, const char** rest) {
    if (std::strcmp(point, "/") == 0) {
        *rest = path[0] == '/' && path[1] == '\0' ? path + 1 : path;
        return path[0] == '/';
    }
    const std::size_t n = std::strlen(point);
    if (std::strncmp(point, path, n) != 0 || (path[n] != '\0' && path[n] != '/')) return false;
    *rest = path + n;
    return true;
}

// The place of the canonical path `path`: the mount with the longest mount point above it
// (the last listed, which is on top, among mounts at one point) gives the device, and its
// root the path within the file system. A path that no mount holds keeps its path on
// device 0. False without memory.
bool place_of(const MountTable& table, const char* path, Place* place) {
    const Mount* best = nullptr;
    const char* best_rest = path;
    std::size_t best_length = 0;
    for (std::int32_t i = 0; i < table.mount_count; ++i) {
        const Mount& m = table.mounts[i];
        const char* rest = nullptr;
        const std::size_t length = std::strlen(m.point);
        if (holds(m.point, path, &rest) && (best == nullptr || length >= best_length)) {
            best = &m;
            best_rest = rest;
            best_length = length;
        }
    }
    place->device = best != nullptr ? best->device : 0;
    place->path = joined(best != nullptr ? best->root : "", best_rest);
    return place->path != nullptr;
}

const Mount* overlay_of(const MountTable& table, std::uint64_t device) {
    for (std::int32_t i = 0; i < table.mount_count; ++i)
        if (table.mounts[i].overlay && table.mounts[i].device == device) return &table.mounts[i];
    return nullptr;
}

// The place where the folder `folder`, as an overlay's options name it, holds the path `name`
// of the overlay. False when the folder cannot be resolved (it then ties nothing) or there is
// no memory (*no_memory).
bool place_in_folder(const MountTable& table, const char* folder, const char* name,
                     CanonicalPath canonical, Place* place, bool* no_memory) {
    char* resolved = canonical(folder);
    if (resolved == nullptr) return false;
    Place base;
    const bool placed = place_of(table, resolved, &base);
    std::free(resolved);
    if (placed) {
        place->device = base.device;
        place->path = joined(base.path, std::strcmp(name, "/") == 0 ? "" : name);
    }
    std::free(base.path);
    if (!placed || place->path == nullptr) *no_memory = true;
    return placed && place->path != nullptr;
}

// The places that a file may be read from, without repeats.
struct PlaceList {
    Place* items = nullptr;
    std::int32_t count = 0;
    bool undecided = false; // a limit was reached or memory ran out
};

// Whether the list holds `place`, or a folder that it lies under.
bool listed(const PlaceList& list, const Place& place) {
    for (std::int32_t i = 0; i < list.count; ++i) {
        const Place& item = list.items[i];
        const char* rest = nullptr;
        if (item.device == place.device && item.below == place.below &&
            std::strcmp(item.path, place.path) == 0)
            return true;
        if (item.device == place.device && item.below && !place.below &&
            holds(item.path, place.path, &rest))
            return true;
    }
    return false;
}

void free_places(PlaceList* list) {
    for (std::int32_t i = 0; i < list->count; ++i)
        std::free(list->items[i].path);
    std::free(list->items);
    *list = PlaceList{};
}

// Adds `place` (taking its path over) and, where it lies on an overlay, the places in each of
// the overlay's folders, recursively: every file that the place may be read from. With
// `renamed`, also every file of the lower folders of an overlay that copies up metadata alone.
void add_sources(const MountTable& table, Place place, std::int32_t depth, CanonicalPath canonical,
                 bool renamed, PlaceList* list) {
    if (list->undecided || listed(*list, place)) {
        std::free(place.path);
        return;
    }
    if (list->count == MAX_PLACES) {
        std::free(place.path);
        list->undecided = true;
        return;
    }
    list->items[list->count++] = place;
    const Mount* overlay = overlay_of(table, place.device);
    if (overlay == nullptr) return;
    if (depth == MAX_NESTING) {
        list->undecided = true;
        return;
    }
    const std::int32_t folders = overlay->lower_count + (overlay->upper != nullptr ? 1 : 0);
    for (std::int32_t i = 0; i < folders && !list->undecided; ++i) {
        const std::int32_t lower = i - (overlay->upper != nullptr ? 1 : 0);
        const char* folder =
            lower < 0 ? overlay->upper : table.layers[overlay->first_lower + lower];
        Place below;
        bool no_memory = false;
        if (place_in_folder(table, folder, place.path, canonical, &below, &no_memory)) {
            below.below = place.below;
            add_sources(table, below, depth + 1, canonical, renamed, list);
        }
        if (renamed && overlay->metacopy && lower >= 0 &&
            place_in_folder(table, folder, "/", canonical, &below, &no_memory)) {
            below.below = true;
            add_sources(table, below, depth + 1, canonical, renamed, list);
        }
        list->undecided = list->undecided || no_memory;
    }
}

// Where a write to `place` (whose path it takes over) lands: the place itself, or through an
// overlay the same path in its upper folder (and on, where that folder is seen through another
// overlay). False with `*nowhere` for an overlay whose upper folder is none (it takes no
// writes) or cannot be resolved (it then ties nothing); false alone when undecided.
bool write_target(const MountTable& table, Place place, CanonicalPath canonical, Place* target,
                  bool* nowhere) {
    for (std::int32_t depth = 0;; ++depth) {
        const Mount* overlay = overlay_of(table, place.device);
        if (overlay == nullptr) {
            *target = place;
            return true;
        }
        Place upper;
        bool no_memory = depth == MAX_NESTING;
        const bool found =
            overlay->upper != nullptr && !no_memory &&
            place_in_folder(table, overlay->upper, place.path, canonical, &upper, &no_memory);
        std::free(place.path);
        if (!found) {
            *nowhere = !no_memory;
            return false;
        }
        place = upper;
    }
}

// The places that the file at canonical path `path` may be read from (`renamed`: see
// add_sources).
PlaceList sources_of(const MountTable& table, const char* path, CanonicalPath canonical,
                     bool renamed) {
    PlaceList list;
    list.items = static_cast<Place*>(std::malloc(MAX_PLACES * sizeof(Place)));
    Place place;
    if (list.items == nullptr || !place_of(table, path, &place)) {
        std::free(place.path);
        list.undecided = true;
        return list;
    }
    add_sources(table, place, 0, canonical, renamed, &list);
    return list;
}

} // namespace

bool parse_mount_table(char* text, bool metacopy_by_default, MountTable* table) {
    *table = MountTable{};
    table->text = text;
    std::int32_t lines = 1;
    for (const char* p = text; *p != '\0'; ++p)
        lines += *p == '\n' ? 1 : 0;
    table->mounts =
        static_cast<Mount*>(std::calloc(static_cast<std::size_t>(lines), sizeof(Mount)));
    Layers layers;
    bool no_memory = table->mounts == nullptr;
    char* cursor = text;
    while (!no_memory) {
        char* line = next_field(&cursor, '\n');
        if (line == nullptr) break;
        Mount* mount = &table->mounts[table->mount_count];
        *mount = Mount{};
        if (parse_line(line, metacopy_by_default, mount, &layers, &no_memory)) ++table->mount_count;
    }
    if (no_memory) {
        std::free(layers.items);
        free_mount_table(table);
        return false;
    }
    table->layers = layers.items;
    return true;
}

void free_mount_table(MountTable* table) {
    std::free(table->text);
    std::free(table->mounts);
    std::free(table->layers);
    *table = MountTable{};
}

MountRelation relate_through_mounts(const MountTable& table, const char* input, const char* output,
                                    CanonicalPath canonical) {
    // The input may be read from any file that its overlay shows data of; the output hides
    // only what has its name.
    PlaceList read_in = sources_of(table, input, canonical, true);
    PlaceList read_out = sources_of(table, output, canonical, false);
    Place written;
    bool nowhere = false;
    bool decided = !read_in.undecided && !read_out.undecided;
    bool tied = false;
    if (decided) {
        // The input's own place is the first of its sources.
        tied = listed(read_out, read_in.items[0]);
        Place out{read_out.items[0].device, joined(read_out.items[0].path, "")};
        if (out.path == nullptr) {
            decided = false;
        } else if (write_target(table, out, canonical, &written, &nowhere)) {
            tied = tied || listed(read_in, written);
            std::free(written.path);
        } else {
            decided = nowhere;
        }
    }
    free_places(&read_in);
    free_places(&read_out);
    return !decided ? MountRelation::UNDECIDED : tied ? MountRelation::TIED : MountRelation::APART;
}

} // namespace plova::platform
