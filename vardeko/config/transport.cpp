#include "vardeko/config/transport.hpp"

#include <algorithm>

namespace vardeko::config {

TransportSettings _make_transport_settings(const LoadContext& c) {
  TransportSettings s{};
  s.POLL_TIMEOUT = _env_int(c, "VARDEKO_POLL_TIMEOUT", 5);
  s.POLL_SOCKET_MARGIN = _env_int(c, "VARDEKO_POLL_SOCKET_MARGIN", 3);
  s.POLL_STAGGER_MS = _env_int(c, "VARDEKO_POLL_STAGGER_MS", 200);
  s.POLL_STAGGER_CAP_MS = _env_int(c, "VARDEKO_POLL_STAGGER_CAP_MS", 10000);
  s.POLL_JITTER_MS = _env_int(c, "VARDEKO_POLL_JITTER_MS", 1500);
  s.CONNECT_FAIL_LIMIT = _env_int(c, "VARDEKO_CONNECT_FAIL_LIMIT", 5);
  s.IPV4_PIN_SECONDS = _env_int(c, "VARDEKO_IPV4_PIN_SECONDS", 1800);
  s.OUTAGE_SECONDS = _env_int(c, "VARDEKO_OUTAGE_SECONDS", 300);
  s.OUTAGE_REPEAT_SECONDS = _env_int(c, "VARDEKO_OUTAGE_REPEAT_SECONDS", 3600);
  s.MAX_TURNS = std::max<long long>(_env_int(c, "VARDEKO_MAX_TURNS", 8), 1);
  s.FOLDER_LOCK = _env_flag(c, "VARDEKO_FOLDER_LOCK", "0", {"1", "true", "yes", "on"});
  s.DELETE_TIMEOUT = _env_int(c, "VARDEKO_DELETE_TIMEOUT", 3);
  s.HTTP_TIMEOUT = s.POLL_TIMEOUT + s.POLL_SOCKET_MARGIN;
  s.DOWNLOAD_TIMEOUT = _env_int(c, "VARDEKO_DOWNLOAD_TIMEOUT", 120);
  s.UPLOAD_TIMEOUT = _env_int(c, "VARDEKO_UPLOAD_TIMEOUT", 120);
  s.LOCAL_TRANSFER_TIMEOUT = _env_int(c, "VARDEKO_LOCAL_TRANSFER_TIMEOUT", 600);
  s.MAX_DOWNLOAD_BYTES = _env_int(c, "VARDEKO_MAX_DOWNLOAD_BYTES", 20971520);
  s.MAX_PHOTO_BYTES = _env_int(c, "VARDEKO_MAX_PHOTO_BYTES", 10485760);
  s.MAX_UPLOAD_BYTES = _env_int(c, "VARDEKO_MAX_UPLOAD_BYTES", 52428800);
  s.MAX_CAPTION_LEN = _env_int(c, "VARDEKO_MAX_CAPTION_LEN", 1024);
  auto working = c.get("VARDEKO_WORKING_DIR");
  s.WORKING_DIR = working ? std::filesystem::path(*working) : c.home;
  s.MAX_OUTBOX_FILES = _env_int(c, "VARDEKO_MAX_OUTBOX_FILES", 10);
  s.MAX_OUTBOX_BYTES = _env_int(c, "VARDEKO_MAX_OUTBOX_BYTES", 52428800);
  s.RESIDENT_ENABLED = !_env_flag(c, "VARDEKO_RESIDENT", "1", {"0", "false", "no", "off"});
  s.RESIDENT_IDLE_SECONDS = _env_int(c, "VARDEKO_RESIDENT_IDLE", 1800);
  s.DELETE_ATTACHMENTS_AFTER_TURN = _env_flag(c, "VARDEKO_DELETE_ATTACHMENTS_AFTER_TURN", "1", {"1", "true", "yes"});
  return s;
}

double poll_stagger_seconds(long long index, long long enabled) {
  if (index <= 0) return 0.0;
  const auto& s = transport();
  double step = static_cast<double>(std::max<long long>(s.POLL_STAGGER_MS, 0)) / 1000.0;
  double cap = static_cast<double>(std::max<long long>(s.POLL_STAGGER_CAP_MS, 0)) / 1000.0;
  double linear = static_cast<double>(index) * step;
  double span = static_cast<double>(std::max<long long>(enabled - 1, 1)) * step;
  if (enabled > 1 && span > cap && cap > 0) return cap * static_cast<double>(index) / static_cast<double>(enabled - 1);
  if (cap <= 0) return linear;
  return std::min(linear, cap);
}

}  // namespace vardeko::config
