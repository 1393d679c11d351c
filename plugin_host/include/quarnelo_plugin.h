/* The video-filter plug-in interface, "ABI 0".
 *
 * A plug-in is a shared library that exports the two functions below by name. The plug-in host
 * loads one library per process, asks for its callback table and runs one filter instance, all on
 * one thread: quarnelo_plugin_abi_version once, quarnelo_video_filter_get_api once, create once,
 * process once per frame (never concurrently), destroy once after the last process (never after
 * a failed create).
 *
 * Nothing but these fixed structures, plain pointers and NUL-terminated texts crosses the
 * boundary: no class, container, allocator or exception. Every structure starts with its own size.
 * Results: 0 is success, anything else a failure, with an English sentence written into the
 * caller's error buffer (truncated to error_size - 1 bytes and NUL-terminated; nothing is written
 * to a null buffer or a capacity of 0). The host passes a zero-filled buffer of 512 bytes.
 *
 * Pixels: 4 bytes each, blue, green, red, alpha, premultiplied alpha (no colour byte above its
 * alpha byte). The plug-in writes every pixel of the output image. */
#ifndef QUARNELO_PLUGIN_H_
#define QUARNELO_PLUGIN_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUARNELO_PLUGIN_ABI_VERSION 0
#define QUARNELO_PLUGIN_ERROR_CAPACITY 512

/* One frame, filled by the host: 32 bytes. */
typedef struct quarnelo_video_frame {
  uint32_t struct_size; /* 32 */
  uint32_t width;       /* pixels per row */
  uint32_t height;      /* rows */
  uint32_t stride;      /* bytes from one row to the next, input and output alike; >= width * 4 */
  const uint8_t* input; /* top row of the input image */
  uint8_t* output;      /* top row of the output image: a separate buffer of the same geometry */
} quarnelo_video_frame;

typedef int32_t (*quarnelo_video_filter_create_fn)(const char* params, void** instance, char* error,
                                                    int32_t error_size);
typedef void (*quarnelo_video_filter_destroy_fn)(void* instance);
typedef int32_t (*quarnelo_video_filter_process_fn)(void* instance, const quarnelo_video_frame* frame,
                                                     char* error, int32_t error_size);

/* The callback table, filled by the plug-in: 48 bytes. On entry struct_size is the caller's table
 * size; a plug-in refuses less than 48 and writes exactly its own 48 bytes. The texts and
 * functions stay valid while the library is loaded. */
typedef struct quarnelo_video_filter_api {
  uint32_t struct_size;  /* 48 */
  uint32_t abi_version;  /* 0 */
  const char* id;        /* must equal the identifier the library was asked for under */
  const char* display_name;
  quarnelo_video_filter_create_fn create;
  quarnelo_video_filter_destroy_fn destroy;
  quarnelo_video_filter_process_fn process;
} quarnelo_video_filter_api;

/* The two exports. */
typedef int32_t (*quarnelo_plugin_abi_version_fn)(void);
typedef int32_t (*quarnelo_video_filter_get_api_fn)(int32_t abi, quarnelo_video_filter_api* api,
                                                    char* error, int32_t error_size);

#define QUARNELO_PLUGIN_ABI_VERSION_SYMBOL "quarnelo_plugin_abi_version"
#define QUARNELO_VIDEO_FILTER_GET_API_SYMBOL "quarnelo_video_filter_get_api"

#if defined(__GNUC__)
#define QUARNELO_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define QUARNELO_PLUGIN_EXPORT
#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus
static_assert(sizeof(quarnelo_video_frame) == 32, "the frame descriptor crosses a library boundary");
static_assert(sizeof(quarnelo_video_filter_api) == 48, "the callback table crosses a library boundary");
#else
_Static_assert(sizeof(quarnelo_video_frame) == 32, "the frame descriptor crosses a library boundary");
_Static_assert(sizeof(quarnelo_video_filter_api) == 48, "the callback table crosses a library boundary");
#endif

#endif /* QUARNELO_PLUGIN_H_ */
