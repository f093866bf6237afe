// The virtual board as a USB device: a gadget made in configfs on a USB
// device controller (the kernel's dummy_hcd pairs one with a host
// controller, so the board appears on that host's root-hub port), whose one
// HID interface is a FunctionFS function answered here. The host sees the
// board as a real one: device, configuration, interface, HID and report
// descriptors, manufacturer and product strings, a serial string only when
// --serial gives a 5131:2007 board one (a 16c0:05df board keeps its serial
// number in its feature report), and one interrupt IN endpoint, which
// usbhid wants and vboard never sends on.
//
// The control requests arrive on FunctionFS's ep0, both the ones the
// kernel's usbhid sends to the interface and the device-recipient ones that
// libusb clients send to these boards (FUNCTIONFS_ALL_CTRL_RECIP):
//   GET_DESCRIPTOR HID (21) and report (22)     the descriptors
//   GET_REPORT (a1/a0 01)                       5131:2007: input report 0
//                                               (the states); 16c0:05df:
//                                               its one report, whatever
//                                               type and number are asked
//   SET_REPORT (21/20 09)                       5131:2007: output report,
//                                               a frame; 16c0:05df: any
//                                               type, a command
//   SET_IDLE, GET_IDLE, SET/GET_PROTOCOL        acknowledged
// Anything else is stalled. A 16c0:05df board's firmware ignores the report
// type and number of its requests, and so does vboard here: a hidraw write
// to the board (an output SET_REPORT, since it has no OUT endpoint) and a
// feature report asked for by any number both work as on a board.
#pragma once

#include "BoardAnswers.h"

#include <linux/usb/ch9.h>

#include <string>
#include <vector>

class TUsbGadget final : public TBoardLink {
public:
    TUsbGadget(const TBoardOptions& options, TBoardAnswers& answers);
    // Unplugs the board and removes the gadget, its function and mount.
    ~TUsbGadget() override;
    TUsbGadget(const TUsbGadget&) = delete;
    TUsbGadget& operator=(const TUsbGadget&) = delete;

    // The first time: the gadget in configfs, FunctionFS mounted and its
    // descriptors written, then bound to the controller; again after an
    // unplug: bound to the same controller, so the board is back on the
    // same port.
    void Plug() override;
    // Unbinds the gadget from its controller: the device leaves the bus.
    void Unplug(const std::string& why) override;
    bool Plugged() const override { return FBound; }
    int PollFd() const override { return FEp0; }
    bool HandleEvents(TAfterFrame& after) override;

private:
    void MakeGadget();
    bool Bind(const std::string& udc);
    void Setup(const usb_ctrlrequest& request, TAfterFrame& after);
    void Answer(const usb_ctrlrequest& request, const std::uint8_t* data, std::size_t size);
    void Acknowledge();
    void Stall(const usb_ctrlrequest& request, const char* what);
    void RemoveGadget();

    const TBoardOptions& FOptions;
    TBoardAnswers& FAnswers;
    std::string FGadget;            // its folder in configfs
    std::string FFunction;          // "ffs.NAME"
    std::string FMount;             // where its FunctionFS is mounted
    std::string FUdc;               // the controller it is bound to, once chosen
    std::vector<std::string> FMade; // configfs entries made, in order
    bool FMounted = false;
    bool FBound = false;
    int FEp0 = -1;
};

// "1-1" for the root-hub port of the host that dummy_hcd pairs with the
// controller udc ("dummy_udc.0"), read below sysfsRoot; empty when udc is
// not such a controller or its host is not there.
std::string DummyHostPort(const std::string& sysfsRoot, const std::string& udc);
