// The virtual board as a HID device made through /dev/uhid: bus USB, the
// board's IDs, name and serial number, no USB device under it.
#pragma once

#include "BoardAnswers.h"

#include <linux/uhid.h>

class TUhidLink final : public TBoardLink {
public:
    TUhidLink(const TBoardOptions& options, TBoardAnswers& answers);
    ~TUhidLink() override;
    TUhidLink(const TUhidLink&) = delete;
    TUhidLink& operator=(const TUhidLink&) = delete;

    void Plug() override;
    void Unplug(const std::string& why) override;
    bool Plugged() const override { return FCreated; }
    int PollFd() const override { return FCreated ? FUhid : -1; }
    bool HandleEvents(TAfterFrame& after) override;

private:
    bool Send(const uhid_event& event);
    void GetReport(const uhid_get_report_req& request);
    void SetReport(const uhid_set_report_req& request, TAfterFrame& after);

    const TBoardOptions& FOptions;
    TBoardAnswers& FAnswers;
    int FUhid = -1;
    bool FCreated = false;
};
