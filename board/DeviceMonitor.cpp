#include "DeviceMonitor.h"

bool SameBoard(const TDeviceIdentity& a, const TDeviceIdentity& b)
{
    if (a.VendorId != b.VendorId || a.ProductId != b.ProductId)
        return false;
    if (!a.Serial.empty() || !b.Serial.empty())
        return a.Serial == b.Serial;
    if (!a.Location.Port.empty() || !b.Location.Port.empty())
        return a.Location.Port == b.Location.Port;
    return !a.Location.Uniq.empty() && a.Location.Uniq == b.Location.Uniq;
}

// Placeholder until the libudev monitor is in: no monitor.
std::unique_ptr<TDeviceMonitor> MakeSystemDeviceMonitor(std::string& error, const std::string& sysfsRoot)
{
    (void)sysfsRoot;
    error = "no device monitor in this build";
    return nullptr;
}
