// SPDX-License-Identifier: GPL-3.0-or-later
// Image store: numbered slots and a list of dynamic records under one recursive lock.
#include "image/image_store.h"

#include <cstring>
#include <mutex>
#include <new>

#include "image/pixel_memory.h"

namespace pixolind {

namespace {

// Keeps the program's pictures in records that own a display, a pixel buffer and possibly frames.
// Numbered records sit in a vector of slots, dynamic ones in a doubly linked list keyed by their
// own address. AllocateImage reserves a record under the lock, then attaches zero-filled pixels to
// it; lookups treat the record as absent until its display is set. Releasing frees the pixels
// first, then clears or deletes the record. The lock is recursive because AllocateImage and
// ReleaseAllImages call ReleaseImage while holding it.
struct ImageStore {
  std::recursive_mutex lock;
  std::vector<Image*> slots;  // numbered images; a record whose display is null is absent
  Image* dynamic_head = nullptr;
};

ImageStore& Store() {
  // Built in static storage and never destroyed: it lives until exit, also for late worker
  // calls, and its creation allocates nothing.
  alignas(ImageStore) static unsigned char storage[sizeof(ImageStore)];
  // A local static is initialised exactly once, even when several threads make the first call
  // together.
  static ImageStore* store = new (storage) ImageStore;
  return *store;
}

// Grows the numbered slots to at least `count`; false when there is no memory for them.
bool GrowSlots(ImageStore& store, size_t count) {
  if (store.slots.size() >= count) return true;
  try {
    // Growing moves only the pointers, so Image records already handed out keep their addresses.
    // New slots start as null.
    store.slots.resize(count, nullptr);
  } catch (const std::exception&) {  // no memory, or more slots than a vector can hold
    return false;
  }
  return true;
}

// Resolves an id or handle to its record (numbered slots may be empty). A dynamic handle is
// the record's address; it is looked up in the list, so a released or foreign handle finds
// nothing instead of being dereferenced.
Image* ResolveAny(ImageStore& store, ImageId id) {
  // Ids below the slot count are always read as slots; only larger or negative values are compared
  // with the addresses in the list.
  if (id >= 0 && static_cast<size_t>(id) < store.slots.size()) return store.slots[static_cast<size_t>(id)];
  for (Image* image = store.dynamic_head; image; image = image->next) {
    if (reinterpret_cast<ImageId>(image) == id) return image;
  }
  return nullptr;
}

// With two or more frames the pairs are freed through the frame list, and the record's own display
// and bitmap are not freed separately, which would release a shared pair twice. The record itself
// stays for FreeRecord.
void ReleaseObjects(Image* image) {
  if (image->frame_count < 2 || !image->frames) {
    DestroyBitmapPair(image->display, image->bitmap);
  } else {
    for (ImageFrame& frame : *image->frames) DestroyBitmapPair(frame.display, frame.bitmap);
  }
  delete image->frames;
}

// The image's own links are left as they were, so the record must be deleted or relinked
// afterwards.
void Unlink(ImageStore& store, Image* image) {
  if (image->prev) image->prev->next = image->next;
  if (image->next) image->next->prev = image->prev;
  if (store.dynamic_head == image) store.dynamic_head = image->next;
}

bool IsNumbered(ImageStore& store, const Image* image) {
  for (Image* slot : store.slots) {
    if (slot == image) return true;
  }
  return false;
}

// A numbered record is reset in place and its slot keeps pointing to it, ready for reuse by the
// next AllocateImage with that id. A dynamic record leaves the list before it is deleted, so its
// handle no longer resolves.
void FreeRecord(ImageStore& store, Image* image) {
  if (IsNumbered(store, image)) {
    *image = Image{};
  } else {
    Unlink(store, image);
    delete image;
  }
}

}  // namespace

bool CreateBitmapPair(int32_t width, int32_t height, DisplayObject** display, PixelBitmap** bitmap) {
  *display = nullptr;
  *bitmap = nullptr;
  if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide) return false;
  size_t bytes = 0;
  // The largest picture, 32767 x 32767 x 4, takes 4294705156 bytes, just under 4 GiB; that is
  // beyond a signed 32-bit integer, hence the size_t arithmetic.
  if (!MultiplySizes(static_cast<size_t>(width), static_cast<size_t>(height), 4, &bytes)) return false;
  auto* new_bitmap = new (std::nothrow) PixelBitmap;
  auto* new_display = new (std::nothrow) DisplayObject;
  // Pixels are requested only when both small objects exist, so a single null check covers all
  // three allocations, and deleting a null pointer does nothing.
  uint8_t* pixels = new_bitmap && new_display ? static_cast<uint8_t*>(AllocatePixelMemory(bytes)) : nullptr;
  if (!pixels) {
    delete new_bitmap;
    delete new_display;
    return false;
  }
  new_bitmap->pixels = pixels;
  new_bitmap->bytes = bytes;
  new_display->bitmap = new_bitmap;
  new_display->width = width;
  new_display->height = height;
  *display = new_display;
  *bitmap = new_bitmap;
  return true;
}

void DestroyBitmapPair(DisplayObject* display, PixelBitmap* bitmap) {
  if (bitmap) FreePixelMemory(bitmap->pixels, bitmap->bytes);
  delete bitmap;
  delete display;
}

bool InitImageStore() {
  ImageStore& store = Store();
  std::lock_guard guard(store.lock);
  return GrowSlots(store, 16);
}

Image* AllocateImage(ImageId id, int32_t width, int32_t height, int32_t fill_mode, uint32_t colour) {
  ImageStore& store = Store();
  Image* image = nullptr;
  {
    std::lock_guard guard(store.lock);
    if (!GrowSlots(store, 16)) return nullptr;
    if (id == kNewDynamicImage) {
      image = new (std::nothrow) Image;
      if (!image) return nullptr;
      image->next = store.dynamic_head;
      if (store.dynamic_head) store.dynamic_head->prev = image;
      store.dynamic_head = image;
    } else if (id >= 0) {
      // Grows past the requested id to leave room for its neighbours: with 16 slots, id 20 gives
      // 36.
      if (static_cast<size_t>(id) >= store.slots.size() && !GrowSlots(store, static_cast<size_t>(id) + 16)) {
        return nullptr;
      }
      Image*& slot = store.slots[static_cast<size_t>(id)];
      // ReleaseImage clears the record but neither resizes the vector nor empties the slot, so the
      // reference stays valid and the same record is used again.
      if (slot && slot->display) ReleaseImage(id);
      if (!slot) slot = new (std::nothrow) Image;
      if (!slot) return nullptr;
      image = slot;
    } else {
      return nullptr;
    }
  }

  DisplayObject* display = nullptr;
  PixelBitmap* bitmap = nullptr;
  // Runs without the lock, so a large allocation does not hold up other threads. On failure the
  // reserved record is given back.
  if (!CreateBitmapPair(width, height, &display, &bitmap)) {
    std::lock_guard guard(store.lock);
    FreeRecord(store, image);
    return nullptr;
  }
  if (fill_mode == 1) {
    // Red is the lowest byte of the colour: 0x0000FF is written as FF 00 00 FF, opaque red.
    const uint8_t rgba[4] = {static_cast<uint8_t>(colour & 0xFF), static_cast<uint8_t>((colour >> 8) & 0xFF),
                             static_cast<uint8_t>((colour >> 16) & 0xFF), 255};
    for (size_t i = 0; i < bitmap->bytes; i += 4) std::memcpy(bitmap->pixels + i, rgba, 4);
  }
  // Fill mode 0 and every other mode: the buffer is already all zero bytes.
  image->display = display;
  image->bitmap = bitmap;
  // The narrowing loses nothing, since CreateBitmapPair has already refused sides above 32767.
  image->width = static_cast<int16_t>(width);
  image->height = static_cast<int16_t>(height);
  image->depth = 32;
  image->file_depth = 32;
  image->frame_count = 1;
  image->current_frame = 0;
  return image;
}

void ReleaseImage(ImageId id) {
  if (id == kNewDynamicImage) {
    ReleaseAllImages();
    return;
  }
  ImageStore& store = Store();
  std::lock_guard guard(store.lock);
  Image* image = ResolveAny(store, id);
  if (!image || !image->display) return;
  ReleaseObjects(image);
  FreeRecord(store, image);
}

void ReleaseAllImages() {
  ImageStore& store = Store();
  std::lock_guard guard(store.lock);
  for (size_t i = 0; i < store.slots.size(); ++i) {
    if (store.slots[i] && store.slots[i]->display) ReleaseImage(static_cast<ImageId>(i));
  }
  // Each pass removes the head, and Unlink moves the head on to the next record, so the loop ends
  // with an empty list.
  while (store.dynamic_head) {
    Image* image = store.dynamic_head;
    ReleaseObjects(image);
    Unlink(store, image);
    delete image;
  }
}

// The lock covers only the lookup; the caller must make sure the image is not released while it
// uses the pointer.
Image* ImageExists(ImageId id) {
  ImageStore& store = Store();
  std::lock_guard guard(store.lock);
  Image* image = ResolveAny(store, id);
  return image && image->display ? image : nullptr;
}

int32_t GetImageWidth(ImageId id) {
  Image* image = ImageExists(id);
  return image ? image->width : 0;
}

int32_t GetImageHeight(ImageId id) {
  Image* image = ImageExists(id);
  return image ? image->height : 0;
}

int32_t GetImageDepth(ImageId id, int32_t query) {
  Image* image = ImageExists(id);
  if (!image) return 0;
  return query == -2 ? image->file_depth : image->depth;
}

DisplayObject* GetImageDisplayObject(ImageId id) {
  Image* image = ImageExists(id);
  return image ? image->display : nullptr;
}

// Only a dynamic record can be found again by this value, as the address search walks the dynamic
// list and not the slots.
ImageId ImageHandle(const Image* image) { return reinterpret_cast<ImageId>(image); }

size_t ImageSlotCount() {
  ImageStore& store = Store();
  std::lock_guard guard(store.lock);
  return store.slots.size();
}

// Deletes the frame list but none of the bitmap pairs it names, so their new owner must already
// hold them.
void FreeImageRecordOnly(Image* image) {
  ImageStore& store = Store();
  std::lock_guard guard(store.lock);
  delete image->frames;
  image->frames = nullptr;
  image->display = nullptr;
  image->bitmap = nullptr;
  FreeRecord(store, image);
}

}  // namespace pixolind
