#!/usr/bin/python3 -S
"""A 16c0:05df relay board driven over libusb, as lab power daemons and lab
automation tools drive one: class requests to the device (not to the
interface, so usbhid stays bound and nothing is claimed), GET_REPORT
(a0 01, wValue 0300) for the board's report, whose bytes 0-4 are its serial
number and byte 7 its relay states, and SET_REPORT (20 09, wValue 0300)
with the command and the relay, two bytes as those tools send them.

    usb-relay-client.py LIBUSB PORT state
    usb-relay-client.py LIBUSB PORT set RELAY on|off
    usb-relay-client.py LIBUSB PORT agent AGENT RELAY on|off

agent switches the relay with a lab automation tool's own driver for these
boards (AGENT, its module file, loaded alone: it needs nothing but pyusb),
which detaches usbhid from the board's interface first; the client then
gives the interface back to usbhid, as a user of that tool would, and
prints the state the tool reads back ("relay N\ton" or "off").

LIBUSB is the libusb-1.0 library to load, PORT the board's USB port
("3-1": bus 3, port 1). state prints what relayctl's state prints: a line
"serial\\tXXXXX", then "relay N\\ton" or "off" for each relay, the relay count
being the digit the product string ends with. Exit code 0, 1 when the board
is not there or a transfer fails, 2 for bad arguments.
"""
import sys
import types

# USB string descriptors are UTF-16: the codec is imported here so that the
# guest, which gets only the modules this file imports, has it.
import encodings.utf_16_le  # noqa: F401

sys.path.append("/usr/lib/python3/dist-packages")

import usb.backend.libusb1
import usb.core
import usb.util

GET_REPORT = 0x01
SET_REPORT = 0x09
FEATURE_REPORT_0 = 0x0300
REQUEST_IN = usb.util.CTRL_TYPE_CLASS | usb.util.CTRL_RECIPIENT_DEVICE | usb.util.ENDPOINT_IN
REQUEST_OUT = usb.util.CTRL_TYPE_CLASS | usb.util.CTRL_RECIPIENT_DEVICE | usb.util.ENDPOINT_OUT


def find_board(library, port):
    bus, _, ports = port.partition("-")
    wanted = (int(bus), tuple(int(number) for number in ports.split(".")))
    for device in usb.core.find(find_all=True, idVendor=0x16C0, idProduct=0x05DF, backend=backend_of(library)):
        if (device.bus, tuple(device.port_numbers or ())) == wanted:
            return device
    print(f"no 16c0:05df board on port {port}", file=sys.stderr)
    raise SystemExit(1)


def backend_of(library):
    backend = usb.backend.libusb1.get_backend(find_library=lambda name: library)
    if backend is None:
        raise SystemExit(f"cannot load {library}")
    return backend


def load_module_file(name, path):
    module = types.ModuleType(name)
    module.__file__ = path
    with open(path, encoding="utf-8") as source:
        exec(compile(source.read(), path, "exec"), module.__dict__)
    return module


def switch_with_agent(library, port, agent_file, relay, on):
    agent = load_module_file("lab_agent", agent_file)
    board = find_board(library, port)
    # The tool finds the board by bus and address; the backend is handed in,
    # as the guest has no ldconfig for pyusb to find libusb with.
    tool = agent.USBHIDRelay(bus=board.bus, address=board.address, backend=backend_of(library))
    tool.set_output(relay, on)
    state = tool.get_output(relay)
    del tool
    board = find_board(library, port)
    if not board.is_kernel_driver_active(0):
        board.attach_kernel_driver(0)
    print(f"relay {relay}\t" + ("on" if state else "off"))
    return 0


def main(args):
    usage = (
        len(args) < 3
        or args[2] not in ("state", "set", "agent")
        or (args[2] == "set" and len(args) != 5)
        or (args[2] == "agent" and len(args) != 6)
    )
    if usage or (args[2] != "state" and (args[-1] not in ("on", "off") or not args[-2].isdigit())):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if args[2] == "agent":
        return switch_with_agent(args[0], args[1], args[3], int(args[4]), args[5] == "on")
    board = find_board(args[0], args[1])
    if args[2] == "set":
        command = 0xFF if args[4] == "on" else 0xFD
        board.ctrl_transfer(REQUEST_OUT, SET_REPORT, FEATURE_REPORT_0, 0, [command, int(args[3])])
        return 0
    report = board.ctrl_transfer(REQUEST_IN, GET_REPORT, FEATURE_REPORT_0, 0, 8)
    product = usb.util.get_string(board, board.iProduct) or ""
    relays = int(product[-1]) if product[-1:].isdigit() else 8
    print("serial\t" + bytes(report[0:5]).decode("ascii", "replace"))
    for relay in range(1, relays + 1):
        print(f"relay {relay}\t" + ("on" if report[7] & (1 << (relay - 1)) else "off"))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except usb.core.USBError as error:
        print(f"usb-relay-client: {error}", file=sys.stderr)
        sys.exit(1)
