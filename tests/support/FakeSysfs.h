#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <cstdlib>

// A folder laid out like the parts of sysfs that tell where a hidraw node
// sits: class/hidraw/<node> links to the node's folder below its HID device,
// whose uevent carries HID_UNIQ, and the HID device hangs below a USB
// interface below a USB device (busnum, devpath) or, for a virtual board,
// below a virtual folder with no USB device at all.
class TFakeSysfs {
public:
    TFakeSysfs()
    {
        char dirTemplate[] = "/tmp/relaydesk-sysfs-XXXXXX";
        if (::mkdtemp(dirTemplate))
            FRoot = dirTemplate;
    }
    ~TFakeSysfs()
    {
        std::error_code ignored;
        if (!FRoot.empty())
            std::filesystem::remove_all(FRoot, ignored);
    }
    TFakeSysfs(const TFakeSysfs&) = delete;
    TFakeSysfs& operator=(const TFakeSysfs&) = delete;

    const std::string& Root() const { return FRoot; }

    // A board on USB port port ("1-1.4": bus 1, ports 1 then 4), its node
    // named node ("hidraw3"). devpath overrides what the USB device's
    // devpath file says (empty: the ports of port).
    void AddUsbBoard(const std::string& node, const std::string& port, const std::string& uniq = {},
                     const std::string& devpath = {})
    {
        const std::string bus = port.substr(0, port.find('-'));
        std::string dir = FRoot + "/devices/pci0000:00/0000:00:14.0/usb" + bus;
        Write(dir + "/busnum", bus);
        Write(dir + "/devpath", "0");
        // One folder per hub on the way, each a USB device of its own.
        const std::string ports = port.substr(port.find('-') + 1);
        std::string name = bus + "-";
        for (std::size_t start = 0; start <= ports.size();) {
            std::size_t end = ports.find('.', start);
            if (end == std::string::npos)
                end = ports.size();
            name += ports.substr(start, end - start);
            dir += "/" + name;
            Write(dir + "/busnum", bus);
            const std::string soFar = name.substr(name.find('-') + 1);
            Write(dir + "/devpath", end == ports.size() && !devpath.empty() ? devpath : soFar);
            name += '.';
            start = end + 1;
        }
        AddHidDevice(dir + "/" + port + ":1.0", node, uniq);
    }

    // A board made through uhid: no USB device above it.
    void AddVirtualBoard(const std::string& node, const std::string& uniq)
    {
        AddHidDevice(FRoot + "/devices/virtual/misc/uhid", node, uniq);
    }

private:
    void AddHidDevice(const std::string& parent, const std::string& node, const std::string& uniq)
    {
        const std::string hid = parent + "/0003:5131:2007." + std::to_string(++FHidCount);
        Write(hid + "/uevent", "DRIVER=hid-generic\nHID_ID=0003:00005131:00002007\nHID_NAME=Relay\nHID_UNIQ="
                                   + uniq + "\nMODALIAS=hid:b0003g0001v00005131p00002007\n");
        const std::string nodeDir = hid + "/hidraw/" + node;
        std::filesystem::create_directories(nodeDir);
        std::filesystem::create_directory_symlink("../..", nodeDir + "/device");
        std::filesystem::create_directories(FRoot + "/class/hidraw");
        std::filesystem::create_directory_symlink(nodeDir, FRoot + "/class/hidraw/" + node);
    }

    static void Write(const std::string& path, const std::string& text)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text << '\n';
    }

    std::string FRoot;
    int FHidCount = 0;
};
