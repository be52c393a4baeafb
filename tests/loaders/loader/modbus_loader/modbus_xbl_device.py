#!/usr/bin/python3
"""An XBL device behind Modbus, for the loader's runs over real links.

Modbus RTU on a pseudo-terminal (prints "READY <slave path>") or Modbus TCP on 127.0.0.1 (prints
"READY <port>"). Every XBL request arrives in a PDU of the custom function code: the code, a 16-bit count,
then the request without its first byte. The device answers requests to its own address the same way,
checks the key against its own XTEA challenge response, and leaves broadcasts (wake-up pings, the start
of the application) unanswered. When the application is started it prints a summary line and exits.

Faults on request: --nak CODE answers that command with a negative reply (0x7F, CODE, 0x31), --silent CODE
never answers it, --late CODE --late-ms N answers the first such command N milliseconds late.
"""
import argparse
import os
import select
import socket
import struct
import sys
import time
import tty

import crcmod.predefined

CRC16 = crcmod.predefined.mkCrcFun("modbus")
DELTA = 0x9E3779B9
MASK = 0xFFFFFFFF


def xtea_encipher(block, key):
    v0, v1 = struct.unpack(">2I", block)
    k = struct.unpack(">4I", key)
    total = 0
    for _ in range(32):
        v0 = (v0 + ((((v1 << 4) ^ (v1 >> 5)) + v1) ^ (total + k[total & 3]))) & MASK
        total = (total + DELTA) & MASK
        v1 = (v1 + ((((v0 << 4) ^ (v0 >> 5)) + v0) ^ (total + k[(total >> 11) & 3]))) & MASK
    return struct.pack(">2I", v0, v1)


def xtea_decipher(block, key):
    v0, v1 = struct.unpack(">2I", block)
    k = struct.unpack(">4I", key)
    total = (DELTA * 32) & MASK
    for _ in range(32):
        v1 = (v1 - ((((v0 << 4) ^ (v0 >> 5)) + v0) ^ (total + k[(total >> 11) & 3]))) & MASK
        total = (total - DELTA) & MASK
        v0 = (v0 - ((((v1 << 4) ^ (v1 >> 5)) + v1) ^ (total + k[total & 3]))) & MASK
    return struct.pack(">2I", v0, v1)


def challenge_response(challenge, key):
    middle = bytes((~b) & 0xFF for b in xtea_decipher(challenge, key))
    return xtea_encipher(middle, key)


def words(data):
    return [int.from_bytes(data[i:i + 2].ljust(2, b"\0"), "big") for i in range(0, len(data), 2)]


def word_bytes(values):
    return b"".join(v.to_bytes(2, "big") for v in values)


class Device:
    CHALLENGE = bytes([0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88])

    def __init__(self, args):
        self.args = args
        self.wakeups = 0
        self.pings = 0
        self.erased = []
        self.blocks = 0
        self.key_ok = False
        self.launched = False

    def answer(self, target, xbl):
        """The XBL reply bytes (first byte 0) to the request bytes `xbl`, or None."""
        request = words(xbl)
        code = request[0]
        if target == 0:
            if code == 0x3E:
                self.wakeups += 1
            elif request[:2] == [0x11, 0x01]:
                self.launched = True
            return None
        if target != self.args.address or code == self.args.silent:
            return None
        if code == self.args.late and self.args.late_ms:
            time.sleep(self.args.late_ms / 1000.0)
            self.args.late_ms = 0
        if code == self.args.nak:
            return word_bytes([0x7F, code, 0x31])
        if code == 0x3E:
            self.pings += 1
            return word_bytes([0x7E])
        if code == 0x02:
            return b"\x00\x42" + self.CHALLENGE
        if code == 0x03:
            self.key_ok = xbl[2:] == challenge_response(self.CHALLENGE, self.args.key)
            return word_bytes([0x43, 0 if self.key_ok else 1])
        if code == 0x04:
            return word_bytes([0x44, 0x1234, 3])
        if code == 0x20:
            return word_bytes([0x60, 0x0102])
        if code == 0x21:
            mask = sum(w << (16 * i) for i, w in enumerate(request[1:]))
            self.erased.append(mask.bit_length() - 1)
            return word_bytes([0x61, 0])
        if code == 0x23:
            self.blocks += 1
            return word_bytes([0x63, request[1], request[2], 0])
        if request[:2] == [0x11, 0x02]:
            return word_bytes([0x51, 2, 0])
        return None

    def pdu_reply(self, fc, target, pdu):
        count = int.from_bytes(pdu[1:3], "big")
        reply = self.answer(target, b"\0" + pdu[3:3 + count])
        if reply is None:
            return None
        return bytes([fc]) + (len(reply) - 1).to_bytes(2, "big") + reply[1:]

    def summary(self):
        return "DONE wakeups=%d pings=%d key=%s erased=%s blocks=%d" % (
            self.wakeups, self.pings, "ok" if self.key_ok else "bad",
            ",".join(str(s) for s in self.erased), self.blocks)


def read_exactly(read, count, deadline):
    data = b""
    while len(data) < count:
        if time.monotonic() > deadline:
            raise TimeoutError
        chunk = read(count - len(data))
        if chunk is None:
            continue
        if chunk == b"":
            raise EOFError
        data += chunk
    return data


def serve_rtu(device, args):
    master, slave = os.openpty()
    tty.setraw(slave)
    print("READY " + os.ttyname(slave), flush=True)

    def read(count):
        ready, _, _ = select.select([master], [], [], 0.2)
        return os.read(master, count) if ready else None

    end = time.monotonic() + args.lifetime
    while not device.launched and time.monotonic() < end:
        try:
            head = read_exactly(read, 4, end)
        except TimeoutError:
            break
        target, fc = head[0], head[1]
        if fc != args.fc:
            continue
        count = int.from_bytes(head[2:4], "big")
        rest = read_exactly(read, count + 2, end)
        frame = head + rest
        if CRC16(frame) != 0:
            print("CRC error", file=sys.stderr, flush=True)
            continue
        reply = device.pdu_reply(fc, target, frame[1:-2])
        if reply is not None:
            body = bytes([args.address]) + reply
            os.write(master, body + CRC16(body).to_bytes(2, "little"))
    print(device.summary(), flush=True)
    time.sleep(0.2)


def serve_tcp(device, args):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("READY %d" % listener.getsockname()[1], flush=True)
    listener.settimeout(args.lifetime)
    connection, _ = listener.accept()
    connection.settimeout(0.2)

    def read(count):
        try:
            return connection.recv(count)
        except socket.timeout:
            return None

    end = time.monotonic() + args.lifetime
    while not device.launched and time.monotonic() < end:
        try:
            header = read_exactly(read, 7, end)
        except (TimeoutError, EOFError):
            break
        length = int.from_bytes(header[4:6], "big")
        pdu = read_exactly(read, length - 1, end)
        unit = header[6]
        if pdu[0] != args.fc:
            continue
        reply = device.pdu_reply(pdu[0], unit, pdu)
        if reply is not None:
            connection.sendall(header[0:4] + (len(reply) + 1).to_bytes(2, "big") + bytes([unit]) + reply)
    print(device.summary(), flush=True)
    time.sleep(0.2)
    connection.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["rtu", "tcp"])
    parser.add_argument("--key", type=bytes.fromhex, required=True)
    parser.add_argument("--address", type=int, default=1)
    parser.add_argument("--fc", type=lambda text: int(text, 0), default=0x64)
    parser.add_argument("--nak", type=lambda text: int(text, 0), default=-1)
    parser.add_argument("--silent", type=lambda text: int(text, 0), default=-1)
    parser.add_argument("--late", type=lambda text: int(text, 0), default=-1)
    parser.add_argument("--late-ms", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=60)
    args = parser.parse_args()
    device = Device(args)
    (serve_rtu if args.mode == "rtu" else serve_tcp)(device, args)


if __name__ == "__main__":
    main()
