// The host probe that the support routines declare, carried out by the platform's ICMP client.
#include "common/HvCommon.h"
#include "platform/IcmpClient.h"

bool PingHost(const std::string& host, std::string& replyAddress, const std::function<void()>& idle,
              const platform::IcmpOptions& options) {
    replyAddress.clear();
    try {
        // The host field may carry a port; only its host part is probed.
        std::string hostPart;
        uint16_t port = 0;
        if (!SplitHostPort(host, hostPart, port))
            return false;
        const platform::IcmpReply reply = platform::IcmpEcho(hostPart, options, idle);
        replyAddress = reply.fromAddress;
        return true;
    } catch (const std::exception&) {  // the probe never raises: any failure is a false result
        return false;
    }
}

bool PingHost(const std::string& host, std::string& replyAddress,
              const std::function<void()>& idle) {
    return PingHost(host, replyAddress, idle, platform::IcmpOptions{});
}
