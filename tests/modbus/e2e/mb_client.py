#!/usr/bin/python3
"""A Modbus master for the slave's end-to-end tests, on Debian's pymodbus:
one request per argument, each answer printed as one line.

  mb_client.py (--tcp PORT | --rtu DEVICE | --ascii DEVICE) --unit N REQUEST...

REQUEST is ir:ADDR:COUNT or hr:ADDR:COUNT (read input or holding registers)
or w:ADDR:V1,V2,... (write multiple holding registers). A read prints
"ir 0 = 1234 5", a write "w 10 ok"; a failure prints "<request> error ..."."""

import argparse
import sys

from pymodbus.client import ModbusSerialClient, ModbusTcpClient
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer


def main():
    p = argparse.ArgumentParser(description=__doc__)
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--tcp", type=int)
    where.add_argument("--rtu")
    where.add_argument("--ascii")
    p.add_argument("--unit", type=int, default=1)
    p.add_argument("--baud", type=int, default=19200)
    p.add_argument("requests", nargs="+")
    args = p.parse_args()
    if args.tcp:
        client = ModbusTcpClient("127.0.0.1", port=args.tcp, timeout=2)
    else:
        framer = ModbusRtuFramer if args.rtu else ModbusAsciiFramer
        client = ModbusSerialClient(args.rtu or args.ascii, framer=framer, baudrate=args.baud, timeout=2)
    if not client.connect():
        print("no connection")
        return 1
    for request in args.requests:
        kind, address, rest = request.split(":")
        address = int(address)
        try:
            if kind == "w":
                values = [int(v) for v in rest.split(",")]
                r = client.write_registers(address, values, slave=args.unit)
            elif kind == "ir":
                r = client.read_input_registers(address, int(rest), slave=args.unit)
            else:
                r = client.read_holding_registers(address, int(rest), slave=args.unit)
        except Exception as e:  # the test reads the line
            print(kind, address, "error", e)
            continue
        if r.isError():
            print(kind, address, "error", r)
        elif kind == "w":
            print(kind, address, "ok")
        else:
            print(kind, address, "=", " ".join(str(v) for v in r.registers))
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
