#!/usr/bin/python3
"""A simulated Modbus device for the demonstration installation and the
gateway's end-to-end tests, on Debian's pymodbus 3.0 (python3-pymodbus).

    modbus_sim.py --tcp PORT [options]        Modbus TCP on 127.0.0.1 (0: any free port)
    modbus_sim.py --rtu DEVICE [options]      Modbus RTU on a serial device (a socat pty)
    modbus_sim.py --ascii DEVICE [options]    Modbus ASCII on a serial device

Options:
    --unit N          unit address (default 1)
    --baud N          serial speed (default 19200)
    --values FILE     JSON {"co": [...], "di": [...], "hr": [...], "ir": [...]}: the
                      tables from address 0 (200 entries each, missing ones 0, so
                      reads at 200 and above answer ILLEGAL DATA ADDRESS)
    --state DIR       every 100 ms: DIR/store.json gets the four tables (written to
                      a temporary name, then renamed), and DIR/set.json, when it
                      exists, is applied and deleted: {"hr": {"5": 123}, "co": {"2": 1}}
    --demo            moving values: input registers 0-2 a counter, a slow wave
                      and the seconds of the day / 10; discrete input 0 toggles
                      every 5 s
    --with-parent     ends when the process that started it is gone

Prints "ready <port>" (TCP) or "ready" (serial) once it serves (with --state the
line goes into DIR/ready instead); ends on SIGTERM.
"""
import argparse
import asyncio
import json
import math
import os
import sys
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer, ModbusSocketFramer

SIZE = 200
# Table name -> the function code pymodbus files it under.
TABLES = {"co": 1, "di": 2, "hr": 3, "ir": 4}


def block(values):
    values = [int(v) for v in list(values)[:SIZE]]
    return ModbusSequentialDataBlock(0, values + [0] * (SIZE - len(values)))


def write_store(store, folder):
    tables = {name: store.getValues(fc, 0, SIZE) for name, fc in TABLES.items()}
    path = os.path.join(folder, "store.json")
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(tables, f)
    os.replace(path + ".tmp", path)


def apply_set(store, folder):
    path = os.path.join(folder, "set.json")
    if not os.path.exists(path):
        return
    try:
        with open(path, encoding="utf-8") as f:
            changes = json.load(f)
    except (OSError, ValueError):
        # Still being written: the next turn takes it.
        return
    os.remove(path)
    for name, fc in TABLES.items():
        for address, value in changes.get(name, {}).items():
            store.setValues(fc, int(address), [int(value)])


def demo_step(store, start):
    now = time.time()
    seconds = int(now - start)
    wave = int(500 + 400 * math.sin(now / 20.0))
    day = int((now % 86400) / 10)
    store.setValues(4, 0, [seconds & 0xFFFF, wave, day])
    store.setValues(2, 0, [1 if (seconds // 5) % 2 else 0])


async def keep_state(store, args):
    start = time.time()
    while True:
        if args.demo:
            demo_step(store, start)
        if args.state:
            apply_set(store, args.state)
            write_store(store, args.state)
        await asyncio.sleep(0.1)


def ready(args, line):
    if not args.state:
        print(line, flush=True)
        return
    with open(os.path.join(args.state, "ready.tmp"), "w", encoding="utf-8") as f:
        f.write(line + "\n")
    os.replace(os.path.join(args.state, "ready.tmp"), os.path.join(args.state, "ready"))


async def leave_with_parent():
    parent = os.getppid()
    while os.getppid() == parent:
        await asyncio.sleep(0.5)
    os._exit(1)


async def main():
    p = argparse.ArgumentParser(description="simulated Modbus device")
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--tcp", type=int)
    where.add_argument("--rtu")
    where.add_argument("--ascii")
    p.add_argument("--unit", type=int, default=1)
    p.add_argument("--baud", type=int, default=19200)
    p.add_argument("--values")
    p.add_argument("--state")
    p.add_argument("--demo", action="store_true")
    p.add_argument("--with-parent", action="store_true")
    args = p.parse_args()

    tables = {}
    if args.values:
        with open(args.values, encoding="utf-8") as f:
            tables = json.load(f)
    store = ModbusSlaveContext(di=block(tables.get("di", [])), co=block(tables.get("co", [])),
                               hr=block(tables.get("hr", [])), ir=block(tables.get("ir", [])), zero_mode=True)
    context = ModbusServerContext(slaves={args.unit: store}, single=False)
    loop = asyncio.get_running_loop()
    if args.with_parent:
        loop.create_task(leave_with_parent())
    loop.create_task(keep_state(store, args))
    if args.tcp is not None:
        server = ModbusTcpServer(context, ModbusSocketFramer, None, ("127.0.0.1", args.tcp),
                                 allow_reuse_address=True)
        task = asyncio.create_task(server.serve_forever())
        await server.serving
        ready(args, "ready %d" % server.server.sockets[0].getsockname()[1])
        await task
    else:
        device = args.rtu or args.ascii
        framer = ModbusRtuFramer if args.rtu else ModbusAsciiFramer
        server = ModbusSerialServer(context, framer, port=device, baudrate=args.baud)
        await server.start()
        if server.transport is None:
            sys.exit("cannot open " + device)
        ready(args, "ready")
        await asyncio.Event().wait()


asyncio.run(main())
