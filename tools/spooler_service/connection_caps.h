// Who may open one more connection: decided from the peer's credentials
// (SO_PEERCRED) alone, before anything is read from it, so that peers who
// connect and send nothing cannot take the service from everyone else.
//
// Of max-connections in all, admin-connections are kept for root and the
// service's own account; any other user may hold at most
// connections-per-user at once. A peer over a cap is turned away at once
// with a retry answer. Administrators have no per-user cap: they are
// trusted, and the kept slots are theirs.
//
// Turned-away peers are logged, but one user's storm of reconnections
// must not flood the log (and with it the journal's rate limit, which
// would drop the service's other lines): per user, one line per
// kQuietSeconds at most, the next one counting what was left out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

namespace spooler_service {

struct OpenConnections {
  int Total = 0;   // open now, everyone's
  int OfPeer = 0;  // open now by the peer's uid
};

struct ConnectionCaps {
  int Max = 64;
  int PerUser = 16;
  int AdminSlots = 4;
};

struct Admission {
  bool Admitted = true;
  std::string Why;  // when turned away: "user's 16 connections are open"
};

Admission Admit(bool admin, const OpenConnections& open, const ConnectionCaps& caps);

class TurnAwayLog {
 public:
  static constexpr int kQuietSeconds = 10;
  // Whether to log this refusal of `uid` now; `leftOut` gets how many
  // refusals of that uid since its last logged one went unlogged.
  bool ShouldLog(uid_t uid, std::chrono::steady_clock::time_point now, int& leftOut);

 private:
  struct Quiet {
    std::chrono::steady_clock::time_point Last{};
    int LeftOut = 0;
  };
  std::map<uid_t, Quiet> quiet_;
};

}  // namespace spooler_service
