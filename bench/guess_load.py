"""Load clients for bench/console_load_bench.sh, on loopback only.

  guess PROGRAM PORT CA SECONDS ADDRESSES CONNECTIONS SECRET
      wrong guesses at the console's login, the agent's passphrase or the
      zovnet daemon's passphrase (PROGRAM: console, agent or zovnet), from
      ADDRESSES loopback addresses (127.0.0.2 on) with CONNECTIONS each, for
      SECONDS; prints the refusals answered per second. SECRET is the right
      one, which no guess uses.
  hidden PROGRAM PORT CA GUESSES PER_ADDRESS SECRET
      GUESSES wrong guesses started together from fresh loopback addresses
      (PER_ADDRESS each, 127.1.x.y), the right SECRET from one more at a
      random place among them; a guess refused at once (unchecked: its turn
      was too far ahead) is sent again 3 s later, as an attacker
      would. Prints the seconds until the right secret was accepted, the
      wrong guesses checked before it (a checked wrong guess is answered a
      second after its check; one answered sooner was not checked), its
      place, and the seconds against the goal of one for every 6 guesses
      ahead.
  bodies PORT CA COOKIE PATH FIELD MIB COUNT
      COUNT parallel POSTs of a MIB MiB form field FIELD to PATH with the
      cookie session_id=COOKIE; prints how many were answered, refused
      with the failure answer, and cut off.
  agent PORT_FILE CERT KEY TOKEN_FILE
      a stand-in agent on a free port (written to PORT_FILE) that answers
      launch-updates and writes the console token it is sent to TOKEN_FILE.
"""
import asyncio
import gzip
import json
import os
import ssl
import struct
import sys
import time
import urllib.parse


def client_context(ca):
    context = ssl.create_default_context(cafile=ca)
    context.check_hostname = False
    return context


def guess_request(program, secret):
    return secret_request(program, "not-" + secret)


def secret_request(program, secret):
    """The request carrying secret, right or wrong."""
    if program == "console":
        body = "login=admin&password=" + urllib.parse.quote_plus(secret)
        return ("POST /api/login HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)).encode()
    if program == "agent":
        return ("POST /api/run/ HTTP/1.1\r\nX-zovagent-command: get-host-info\r\n"
                "X-zovagent-passphrase: %s\r\nContent-Length: 0\r\n\r\n" % secret).encode()
    text = json.dumps({"type": "command", "passphrase": secret, "command": "true"}) + "\n"
    return struct.pack("<Q", len(text)) + text.encode()


# What an answer holds when its secret was taken, and when it was refused.
MARKS = {
    "console": (b'"success": true', b'"success": false'),
    "agent": (b'"success": true', b"wrong passphrase"),
    "zovnet": (b'"respond":"OK"', b"Incorrect passphrase"),
}


def accepted(program, answer):
    return MARKS[program][0] in answer


def refused(program, answer):
    return MARKS[program][1] in answer


async def guesser(program, port, context, source, request, deadline, counts):
    while time.monotonic() < deadline:
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port, ssl=context, local_addr=(source, 0)), 10)
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            counts["failed connects"] += 1
            await asyncio.sleep(0.05)
            continue
        try:
            writer.write(request)
            left = deadline - time.monotonic()
            answer = await asyncio.wait_for(reader.read(4096), max(left, 0.01))
            if refused(program, answer):
                counts["refusals"] += 1
            else:
                counts["closed unanswered"] += 1
        except (OSError, asyncio.TimeoutError, ssl.SSLError, asyncio.IncompleteReadError):
            counts["cut off"] += 1
        finally:
            writer.close()


async def guess(program, port, ca, seconds, addresses, connections, secret):
    context = client_context(ca)
    request = guess_request(program, secret)
    counts = {"refusals": 0, "closed unanswered": 0, "cut off": 0, "failed connects": 0}
    start = time.monotonic()
    deadline = start + seconds
    tasks = [guesser(program, port, context, "127.0.0.%d" % (2 + a), request, deadline, counts)
             for a in range(addresses) for _ in range(connections)]
    await asyncio.gather(*tasks)
    elapsed = time.monotonic() - start
    print("%.2f %s" % (counts["refusals"] / elapsed, json.dumps(counts)))


# Seconds before a guess refused unchecked is sent again.
RETRY_PAUSE = 3


async def one_secret(program, port, context, source, request, start, right):
    """Sends request from source until it is answered after a check; returns
    (seconds from start to the answer, accepted). A refusal of the right
    secret, or one that comes at once after the request, was given without a
    check (a checked wrong secret is answered a second after its check): it
    is sent again RETRY_PAUSE seconds later."""
    while True:
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port, ssl=context, local_addr=(source, 0)), 60)
            sent = time.monotonic()
            writer.write(request)
            answer = await asyncio.wait_for(reader.read(4096), 120)
            writer.close()
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            await asyncio.sleep(RETRY_PAUSE)
            continue
        now = time.monotonic()
        if accepted(program, answer):
            return now - start, True
        if not right and now - sent >= 1.0:
            return now - start, False
        await asyncio.sleep(RETRY_PAUSE)


async def hidden(program, port, ca, guesses, per_address, secret):
    import random
    context = client_context(ca)
    wrong = guess_request(program, secret)
    right = secret_request(program, secret)
    place = random.randrange(guesses + 1)
    start = time.monotonic()
    tasks = []
    for i in range(guesses + 1):
        if i == place:
            source, request = "127.2.0.2", right
        else:
            a = i // per_address
            source, request = "127.1.%d.%d" % (a // 250, 2 + a % 250), wrong
        tasks.append(asyncio.create_task(one_secret(program, port, context, source, request, start, i == place)))
    right_task = tasks[place]
    took, ok = await right_task
    # The answers of the guesses checked just before it are still to come.
    await asyncio.sleep(1.5)
    for task in tasks:
        task.cancel()
    results = []
    for task in tasks:
        try:
            results.append(await task)
        except asyncio.CancelledError:
            pass
    # A wrong guess was checked a second before its answer came.
    ahead = sum(1 for t in results if not t[1] and t[0] - 1 <= took)
    print(json.dumps({"seconds": round(took, 2), "accepted": ok, "checked_ahead": ahead, "place": place,
                      "ratio_to_goal": round(took / max(ahead / 6.0, 1e-9), 2)}))


async def one_body(port, context, head, chunk, mib):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=context)
        writer.write(head)
        for _ in range(mib):
            writer.write(chunk)
            await writer.drain()
        answer = await asyncio.wait_for(reader.read(65536), 120)
        writer.close()
        if b'"success": false' in answer:
            return "refused"
        return "answered" if answer else "cut off"
    except (OSError, asyncio.TimeoutError, ssl.SSLError):
        return "cut off"


async def bodies(port, ca, cookie, path, field, mib, count):
    context = client_context(ca)
    length = len(field) + 1 + mib * 1048576
    head = ("POST %s HTTP/1.1\r\nCookie: session_id=%s\r\nContent-Length: %d\r\n\r\n%s="
            % (path, cookie, length, field)).encode()
    chunk = b"x" * 1048576
    results = await asyncio.gather(*[one_body(port, context, head, chunk, mib) for _ in range(count)])
    print(json.dumps({k: results.count(k) for k in ("answered", "refused", "cut off")}))


async def pushes(port, ca, token, agent_id, mib, count):
    # Real task pushes: one running task whose progress is mib MiB of one
    # letter, so that a small body inflates to a large text.
    context = client_context(ca)
    head_text = '{"1":{"id":1,"cmd":"sync","started":"2024-01-01 00:00:01","finished":null,"progress":["'
    text = head_text + "p" * (mib * 1048576 - len(head_text) - 4) + '"]}}'
    body = ("agent_id=%s&gztasks=%s" % (agent_id, urllib.parse.quote(gzip.compress(text.encode(), 6), safe=""))).encode()
    del text
    head = ("POST /api/tasks HTTP/1.1\r\nCookie: session_id=%s\r\nX-zovagent: yes\r\nContent-Length: %d\r\n\r\n"
            % (token, len(body))).encode()

    async def one():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=context)
            writer.write(head + body)
            await writer.drain()
            answer = await asyncio.wait_for(reader.read(65536), 120)
            writer.close()
            if b'"success":true' in answer:
                return "stored"
            return "busy" if b"busy" in answer else ("refused" if answer else "cut off")
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            return "cut off"

    results = await asyncio.gather(*[one() for _ in range(count)])
    print(json.dumps({k: results.count(k) for k in ("stored", "busy", "refused", "cut off")}))


async def stand_in_agent(port_file, cert, key, token_file):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)

    async def serve(reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        for line in head.decode(errors="replace").split("\r\n"):
            if line.lower().startswith("x-quorserver-server-session_id:"):
                with open(token_file, "w") as out:
                    out.write(line.split(":", 1)[1].strip())
        body = b'{"success": true,"response": "operation has been executed successfully","data":[]}'
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-zovagent: yes\r\n\r\n" % len(body) + body)
        await writer.drain()
        writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0, ssl=context)
    with open(port_file, "w") as out:
        out.write(str(server.sockets[0].getsockname()[1]))
    async with server:
        await server.serve_forever()


def main(argv):
    mode = argv[1]
    if mode == "guess":
        asyncio.run(guess(argv[2], int(argv[3]), argv[4], float(argv[5]), int(argv[6]), int(argv[7]), argv[8]))
    elif mode == "hidden":
        asyncio.run(hidden(argv[2], int(argv[3]), argv[4], int(argv[5]), int(argv[6]), argv[7]))
    elif mode == "bodies":
        asyncio.run(bodies(int(argv[2]), argv[3], argv[4], argv[5], argv[6], int(argv[7]), int(argv[8])))
    elif mode == "pushes":
        asyncio.run(pushes(int(argv[2]), argv[3], argv[4], argv[5], int(argv[6]), int(argv[7])))
    elif mode == "agent":
        asyncio.run(stand_in_agent(argv[2], argv[3], argv[4], argv[5]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
