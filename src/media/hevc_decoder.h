#pragma once
// libheif for the whole process: initialised once and kept, with an HEVC decoder that
// decodes each picture on several threads.
//
// libheif's own libde265 decoder gives every picture one decoding thread, so a 12-megapixel
// photo takes about a second of one core. HEVC pictures coded in parallel rows (what
// cameras and x265 write) decode on as many threads as are given; the pixels are the
// same, the wait a half to a third.
namespace qm::media {

// Initialises libheif for the rest of the process (de-initialised only at exit: an
// earlier de-initialisation would drop the decoder registered here) and registers the
// threaded decoder ahead of libheif's own.
void ensure_heif();

// Decoding threads per HEVC picture: min(hardware threads, 4), at least 1.
int hevc_decoding_threads();

}  // namespace qm::media
