// The admission rule for new connections, and the quieting of its log.
#include "connection_caps.h"

namespace spooler_service {

Admission Admit(bool admin, const OpenConnections& open, const ConnectionCaps& caps) {
  Admission admission;
  if (open.Total >= caps.Max) {
    admission.Admitted = false;
    admission.Why = "all " + std::to_string(caps.Max) + " connections are in use";
  } else if (!admin && open.Total >= caps.Max - caps.AdminSlots) {
    admission.Admitted = false;
    admission.Why = std::to_string(open.Total) + " connections are open and the last " +
                    std::to_string(caps.AdminSlots) + " are kept for administrators";
  } else if (!admin && open.OfPeer >= caps.PerUser) {
    admission.Admitted = false;
    admission.Why = "this user has " + std::to_string(open.OfPeer) +
                    " connections open, the most one user may hold";
  }
  return admission;
}

bool TurnAwayLog::ShouldLog(uid_t uid, std::chrono::steady_clock::time_point now, int& leftOut) {
  // Forget quiet users, so a stream of new uids cannot grow the table.
  for (auto it = quiet_.begin(); it != quiet_.end();) {
    const bool stale = now - it->second.Last >= std::chrono::seconds(kQuietSeconds) &&
                       it->second.LeftOut == 0;
    it = stale ? quiet_.erase(it) : std::next(it);
  }
  auto found = quiet_.find(uid);
  if (found != quiet_.end() && now - found->second.Last < std::chrono::seconds(kQuietSeconds)) {
    ++found->second.LeftOut;
    return false;
  }
  Quiet& entry = quiet_[uid];
  leftOut = entry.LeftOut;
  entry.Last = now;
  entry.LeftOut = 0;
  return true;
}

}  // namespace spooler_service
