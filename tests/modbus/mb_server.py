#!/usr/bin/python3
"""A Modbus server for the engine tests, on Debian's pymodbus 3.0.

    mb_server.py tcp 0 <unit> <values.json>          listens on 127.0.0.1, any free port
    mb_server.py rtu|ascii <device> <unit> <values.json>

values.json holds the tables {"co": [...], "di": [...], "hr": [...], "ir": [...]}
from address 0; each table has 200 entries (missing ones are 0), so reads at
200 and above answer ILLEGAL DATA ADDRESS. Prints "ready" (TCP: "ready <port>")
once it serves; ends on SIGTERM or when its parent is gone.
"""
import asyncio
import json
import os
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer, ModbusSocketFramer

SIZE = 200


def block(values):
    values = list(values)[:SIZE]
    return ModbusSequentialDataBlock(0, values + [0] * (SIZE - len(values)))


async def leave_with_parent():
    """Ends the server when the test that started it is gone, even by a crash."""
    parent = os.getppid()
    while os.getppid() == parent:
        await asyncio.sleep(0.5)
    os._exit(1)


async def main():
    asyncio.get_running_loop().create_task(leave_with_parent())
    mode, where, unit, path = sys.argv[1:5]
    with open(path, encoding="utf-8") as f:
        tables = json.load(f)
    store = ModbusSlaveContext(di=block(tables.get("di", [])), co=block(tables.get("co", [])),
                               hr=block(tables.get("hr", [])), ir=block(tables.get("ir", [])), zero_mode=True)
    context = ModbusServerContext(slaves={int(unit): store}, single=False)
    if mode == "tcp":
        server = ModbusTcpServer(context, ModbusSocketFramer, None, ("127.0.0.1", int(where)))
        task = asyncio.create_task(server.serve_forever())
        await server.serving
        print("ready", server.server.sockets[0].getsockname()[1], flush=True)
        await task
    else:
        framer = ModbusRtuFramer if mode == "rtu" else ModbusAsciiFramer
        server = ModbusSerialServer(context, framer, port=where, baudrate=19200)
        await server.start()
        if server.transport is None:
            sys.exit("cannot open " + where)
        print("ready", flush=True)
        await asyncio.Event().wait()


asyncio.run(main())
