#ifndef WEBRTC_BRIDGE_H
#define WEBRTC_BRIDGE_H
/* A C interface over WebRTC's AudioProcessing: one instance per handle, fed 10 ms frames of float
 * samples in place. Not thread-safe: the owner calls a handle from one thread (or executor) at a time.
 * Failures are return codes; the first five errors of each direction are logged to stderr. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WebRTCAPMHandle WebRTCAPMHandle;

/* A configured, initialised instance at `sample_rate` Hz, or NULL on failure. */
WebRTCAPMHandle* webrtc_apm_create(int sample_rate, int channels);

/* `data` holds rate / 100 * channels samples and is processed in place. Returns the module's code
 * (0 = success), or -1 when the handle, its instance or `data` is NULL. */
int webrtc_apm_process_render(WebRTCAPMHandle* handle, float* data);
int webrtc_apm_process_capture(WebRTCAPMHandle* handle, float* data);

void webrtc_apm_set_stream_delay(WebRTCAPMHandle* handle, int delay_ms);
void webrtc_apm_destroy(WebRTCAPMHandle* handle);

#ifdef __cplusplus
}
#endif

#endif
