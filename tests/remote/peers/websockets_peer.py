"""A control client on the websockets package: identifies with its own authentication, reads
GetVersion, then sends one request as three fragments. Prints one JSON line per step.
Usage: python3 websockets_peer.py PORT PASSWORD"""
import asyncio
import base64
import hashlib
import json
import sys


def sha256(text):
    return base64.b64encode(hashlib.sha256(text.encode()).digest()).decode()


def emit(**record):
    print(json.dumps(record), flush=True)


async def main(port, password):
    import websockets
    async with websockets.connect(f"ws://127.0.0.1:{port}/", subprotocols=["obswebsocket.json"],
                                  open_timeout=5) as socket:
        emit(event="open", protocol=socket.subprotocol)
        hello = json.loads(await socket.recv())
        auth = hello["d"]["authentication"]
        response = sha256(sha256(password + auth["salt"]) + auth["challenge"])
        await socket.send(json.dumps({"op": 1, "d": {"rpcVersion": 1, "authentication": response}}))
        identified = json.loads(await socket.recv())
        emit(event="identified", rpc=identified["d"]["negotiatedRpcVersion"])
        await socket.send(json.dumps({"op": 6, "d": {"requestType": "GetVersion", "requestId": "v"}}))
        version = json.loads(await socket.recv())["d"]["responseData"]
        emit(event="version", platform=version["platform"], requests=len(version["availableRequests"]))
        text = json.dumps({"op": 6, "d": {"requestType": "GetCurrentProgramScene",
                                          "requestId": "fragmented"}})
        third = len(text) // 3
        await socket.send([text[:third], text[third:2 * third], text[2 * third:]])
        reply = json.loads(await socket.recv())["d"]
        emit(event="response", id=reply["requestId"], code=reply["requestStatus"]["code"],
             scene=reply.get("responseData", {}).get("sceneName"))


if __name__ == "__main__":
    try:
        asyncio.run(asyncio.wait_for(main(sys.argv[1], sys.argv[2]), timeout=10))
    except Exception as error:  # reported as a line the test can show
        emit(event="error", message=repr(error))
        sys.exit(1)
