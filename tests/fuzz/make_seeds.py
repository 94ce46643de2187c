#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets: valid exchanges of the formats the system speaks,
encoded the way each target reads its input (FuzzedDataProvider: numbers are taken from the end
of the input, byte runs from the front). Regression inputs (regress-*) are kept as found.
Usage: tests/fuzz/make_seeds.py   (rewrites tests/fuzz/corpus/*/seed-*)"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


class Input:
    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order the target takes the bytes

    def number(self, lo, hi, value, bits=32):
        span, width = hi - lo, 0
        while width * 8 < bits and span >> (width * 8) > 0:
            width += 1
        self.back += (value - lo).to_bytes(width, 'big') if width else b''
        return self

    def boolean(self, value):
        return self.number(0, 255, 1 if value else 0, 8)

    def raw(self, data):
        self.front += bytes(data)
        return self

    def sized(self, data, hi):  # ConsumeBytes(ConsumeIntegralInRange<size_t>(0, hi))
        self.number(0, hi, len(data), 64)
        return self.raw(data)

    def text(self, s):  # ConsumeRandomLengthString, ended by a backslash and another byte
        self.front += s.replace(b'\\', b'\\\\') + b'\\\x00'
        return self

    def pieces(self, data, sizes):  # push_in_pieces: piece sizes 1..63, 64 = all the rest
        at = 0
        for size in sizes:
            if at >= len(data):
                break
            self.number(1, 64, size, 64)
            at += size if size < 64 else len(data)
        if at < len(data):
            self.number(1, 64, 64, 64)
        return self

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def header(send_id=0, type_byte=0):
    return struct.pack('>HHBHB', send_id, 0xFFFF, 7, 0xFFFF, 0xFF) + bytes([type_byte])


def report(level, text, type_byte=192):
    return header(0, type_byte) + bytes([level]) + text.ljust(256, b'\0')[:256]


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc ^ 0xFFFF


def stream_frame(payload):
    return struct.pack('>H', len(payload)) + payload


SELF_TEST = (header(0, 37) + struct.pack('>i', 1) + b'STR1'.ljust(16, b'\0') + b'STR2'.ljust(64, b'\0') +
             b'STR3'.ljust(64, b'\0') + b'STR4'.ljust(16, b'\0') + bytes([5, 6]) + struct.pack('>i', 7) +
             bytes([8, 9]) + struct.pack('>f', 11.0) + struct.pack('>i', 12))
HELLO = header(0, 1) + struct.pack('>i', 7)
HEARTBEAT = header(0, 0)
FORMAT_INDEX = {'hello': 7, 'report': 8, 'self_test': 9, 'transd_recv': 33, 'block': 38}


def seeds():
    s = {}
    unpack = s['fuzz_message_unpack'] = {}
    unpack['report'] = Input().boolean(True).number(0, 39, FORMAT_INDEX['report']).number(0, 2**64 - 1, 0, 64).raw(report(5, b'disk full'))
    unpack['self-test'] = Input().boolean(True).number(0, 39, FORMAT_INDEX['self_test']).number(0, 2**64 - 1, 0, 64).raw(SELF_TEST)
    unpack['hello'] = Input().boolean(True).number(0, 39, FORMAT_INDEX['hello']).number(0, 2**64 - 1, 0, 64).raw(HELLO)
    unpack['transd-request'] = Input().boolean(True).number(0, 39, FORMAT_INDEX['transd_recv']).number(0, 2**64 - 1, 0, 64).raw(
        b'\x01' + b'dir/remote.bin'.ljust(128, b'\0') + struct.pack('>II', 16384, 0))
    unpack['block'] = Input().boolean(True).number(0, 39, FORMAT_INDEX['block']).number(0, 2**64 - 1, 0, 64).raw(
        header(1, 5) + struct.pack('>H', 3) + b'abc' + struct.pack('>i', 9))
    unpack['dgram-test-format'] = Input().boolean(False).text(b'2P2P1P2P1P129ELHHHHHHHHHHHH64M').number(0, 2**64 - 1, 2, 64).raw(
        header(0, 129) + struct.pack('>i', 1) + bytes(range(24)) + b'payload'.ljust(64, b'\0'))

    s['fuzz_packed_size'] = {name: Input().raw(fmt) for name, fmt in [
        ('report', b'2P2P1P2P1P192EC256S'), ('self-test', b'2P2P1P2P1P37EL16S64S64S16SCCLCCFL'),
        ('dgram-test', b'2P2P1P2P1P129ELHHHHHHHHHHHH64M'), ('transd', b'128SLL'), ('block', b'2P2P1P2P1P5EBL'),
        ('lower-case', b'2p1l'), ('ended-early', b'2P2X')]}

    s['fuzz_base64'] = {name: Input().raw(text) for name, text in [
        ('three', b'QUJD'), ('padded', b'QUI='), ('sixteen-zeros', b'A' * 22 + b'=='), ('five', b'QUJDR')]}

    frames = stream_frame(HELLO) + stream_frame(HEARTBEAT) + stream_frame(header(1, 89) + b'\x00\x2a')
    s['fuzz_stream_frames'] = {
        'master-frames-raw': Input().boolean(True).boolean(False).number(0, 3, 1).number(0, 2, 1).boolean(False)
        .sized(frames, 4096).number(1, 2048, 7, 64).number(0, 7, 1).number(1, 2048, 2048, 64).number(0, 7, 1),
        'frames-scrambled-small-destination': Input().boolean(False).boolean(True).number(0, 3, 0).number(0, 64, 20, 32)
        .number(0, 2, 0).boolean(True).number(0, 16, 2)
        .number(0, 7, 1).number(0, 2000, 13).number(0, 31, 1).raw(HELLO)
        .number(0, 7, 1).number(0, 2000, 30).number(0, 31, 1).raw(bytes(range(30)))
        .number(1, 2048, 2048, 64).number(0, 7, 1),
    }

    def dgram_frame(inp, payload, serial, damage=2):
        return inp.number(0, 65535, serial, 16).number(0, 7, damage).sized(payload, 300)

    d = Input().boolean(True).boolean(False).boolean(True).boolean(True)
    d.number(0, 15, 2).number(0, 3, 1).number(1, 8, 2)
    dgram_frame(d, report(5, b'disk full'), 1)
    dgram_frame(d, report(3, b'second'), 2)
    d.number(0, 15, 2).number(0, 3, 1).number(1, 8, 1)
    dgram_frame(d, report(255, b'third'), 3)
    s['fuzz_dgram_frames'] = {'reports-serial-checked': d}
    d = Input().boolean(False).boolean(True).boolean(False).boolean(False).number(0, 1500, 1400, 32)
    d.number(0, 15, 2).number(0, 3, 1).number(1, 8, 1)
    dgram_frame(d, header(0, 129) + bytes(88), 1)
    s['fuzz_dgram_frames']['scrambled-test-message'] = d

    ok = b'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nab\ncd'
    s['fuzz_http_response'] = {
        'ok-client': Input().number(0, 131072, 100, 64).number(0, 3, 1).number(0, 3, 0).boolean(False).raw(ok),
        'ok-pure': Input().number(0, 131072, 6, 64).number(0, 3, 1).number(0, 3, 0).boolean(True).raw(ok),
        'not-found-lf': Input().number(0, 131072, 100, 64).number(0, 3, 1).number(0, 3, 1).boolean(False)
        .raw(b'HTTP/1.0 404 Not Found\nServer: x\n\nmissing\n'),
        'chunked-pure': Input().number(0, 131072, 100, 64).number(0, 3, 1).number(0, 3, 1).boolean(True)
        .raw(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nT: 1\r\n\r\n'),
        'length-met-open-client': Input().number(0, 131072, 100, 64).number(0, 3, 1).number(0, 3, 3)
        .boolean(False).raw(b'HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA'),
        'chunked-client': Input().number(0, 131072, 100, 64).number(0, 3, 1).number(0, 3, 0).boolean(False)
        .raw(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n'),
    }
    # Framing refused as faulty, each in the parser alone and through the client.
    refused = {
        'no-status-line': b'garbage\n\nbody',
        'code-past-32-bits': b'HTTP/1.1 4294967500\r\nContent-Length: 2\r\n\r\nok',
        'code-with-sign': b'HTTP/1.1 +200 OK\r\n\r\nok',
        'other-protocol': b'SSH-2.0-OpenSSH 200 x\r\n',
        'blank-before-colon': b'HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n',
        'obs-fold': b'HTTP/1.0 200 OK\r\nContent-Length: 5\r\n 0\r\n\r\nhello',
        'chunked-in-http-1-0': b'HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n',
    }
    for name, response in refused.items():
        for pure in (True, False):
            s['fuzz_http_response']['refused-%s-%s' % (name, 'pure' if pure else 'client')] = (
                Input().number(0, 131072, 100, 64).number(0, 3, 1).number(0, 3, 0).boolean(pure).raw(response))

    s['fuzz_vendle_answer'] = {
        'one-byte': Input().number(0, 2, 0).sized(b'\x01', 300).number(0, 8, 0, 64).sized(b'\x07', 400).pieces(b'\x07', [64]),
        'three-bytes': Input().number(0, 2, 0).sized(b'\x01\x02', 300).number(0, 8, 1, 64).sized(b'\x01\x02\x03', 400)
        .pieces(b'\x01\x02\x03', [1, 2]),
    }

    def transd(ending, data, sizes):
        i = Input().number(0, 2, ending).number(0, 2**32 - 1, 16384).number(0, 999999999, 0).number(0, 7, 1)
        i.sized(data, 40000).boolean(False).number(0, len(data) + 2, len(data))
        return i.pieces(struct.pack('>I', len(data)) + data, sizes)
    s['fuzz_transd_replies'] = {
        'small-file': transd(0, b'file contents\n' * 3, [4, 64]),
        'file-in-pieces': transd(0, bytes(range(256)) * 4, [2, 2, 30, 63, 64]),
    }

    def master(frames_list):
        i = Input().number(0, 7, 2).number(0, 3, 1).number(0, 4, 2).number(0, 24, len(frames_list))
        stream = b''
        for payload in frames_list:
            i.number(0, 7, 2).number(9, 300, len(payload), 64).raw(payload).boolean(False)
            stream += stream_frame(payload)
        return i.pieces(stream, [5, 64]).boolean(True)
    s['fuzz_master_frames'] = {
        'answers-and-server-messages': master([header(1, 37) + SELF_TEST[9:], header(0, 89) + b'\x00\x2a', HEARTBEAT + b'\0',
                                               header(2, 91) + b'\x00\x01']),
    }

    def intake(reports):
        i = Input().number(0, 3, 1).number(1, 8, 1).number(0, 3, 1).number(1, 6, len(reports))
        for level, text in reports:
            i.number(0, 7, 1).number(0, 255, level, 8).sized(text, 300).number(0, 3, 1).number(0, 15, 1).number(0, 65535, 1, 16)
        return i
    s['fuzz_report_intake'] = {
        'disk-full': intake([(5, b'disk full')]),
        'three-in-one-datagram': intake([(1, b'first'), (2, b'second'), (255, b'third with a tab:\t')]),
    }

    s['fuzz_lan_answers'] = {
        'enum-42': Input().boolean(True).number(1, 40, 17).raw(b'42'),
        'enum-newline-7': Input().boolean(True).number(1, 40, 17).raw(b'\n7'),
        'ip-address': Input().boolean(False).number(1, 40, 17).raw(b'192.168.1.20\n'),
        'ip-address-cut': Input().boolean(False).number(1, 40, 8).raw(b'192.168.1.20\n'),
    }
    return s


def main():
    for target, inputs in seeds().items():
        directory = os.path.join(HERE, 'corpus', target)
        os.makedirs(directory, exist_ok=True)
        for name in os.listdir(directory):
            if name.startswith('seed-'):
                os.remove(os.path.join(directory, name))
        for name, data in inputs.items():
            with open(os.path.join(directory, 'seed-' + name), 'wb') as out:
                out.write(data.bytes())


if __name__ == '__main__':
    main()
