// A control client on the `ws` module: identifies with its own authentication, reads GetVersion,
// then sends one request as three fragments with a ping between them. Prints one JSON line per
// step. Usage: node ws_peer.js PORT PASSWORD [SUBPROTOCOL]
'use strict';
const crypto = require('crypto');
const WebSocket = require('ws');

const [port, password, subprotocol] = process.argv.slice(2);
const sha256 = (text) => crypto.createHash('sha256').update(text).digest('base64');
const print = (record) => process.stdout.write(JSON.stringify(record) + '\n');
const request = (type, id) => JSON.stringify({op: 6, d: {requestType: type, requestId: id}});

const socket = subprotocol ? new WebSocket(`ws://127.0.0.1:${port}/`, subprotocol)
                           : new WebSocket(`ws://127.0.0.1:${port}/`);
setTimeout(() => { print({event: 'timeout'}); process.exit(2); }, 10000).unref();
socket.on('error', (error) => { print({event: 'error', message: String(error.message)}); process.exit(1); });
socket.on('open', () => print({event: 'open', protocol: socket.protocol}));
socket.on('pong', (data) => print({event: 'pong', payload: data.toString()}));
socket.on('close', (code) => { print({event: 'close', code}); process.exit(0); });
socket.on('message', (data) => {
  const message = JSON.parse(data.toString());
  if (message.op === 0) {
    const auth = message.d.authentication;
    const response = sha256(sha256(password + auth.salt) + auth.challenge);
    socket.send(JSON.stringify({op: 1, d: {rpcVersion: 1, authentication: response, eventSubscriptions: 0}}));
  } else if (message.op === 2) {
    print({event: 'identified', rpc: message.d.negotiatedRpcVersion});
    socket.send(request('GetVersion', 'v'));
  } else if (message.op === 7 && message.d.requestId === 'v') {
    const data = message.d.responseData;
    print({event: 'version', platform: data.platform, requests: data.availableRequests.length});
    const text = request('GetCurrentProgramScene', 'fragmented');
    const third = Math.floor(text.length / 3);
    socket.send(text.slice(0, third), {fin: false});
    socket.ping('between');
    socket.send(text.slice(third, 2 * third), {fin: false});
    socket.send(text.slice(2 * third), {fin: true});
  } else if (message.op === 7) {
    print({event: 'response', id: message.d.requestId, code: message.d.requestStatus.code,
           scene: (message.d.responseData || {}).sceneName});
    socket.close(1000);
  }
});
