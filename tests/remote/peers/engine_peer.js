// A remote client for the engine's end-to-end tests on the `ws` module: identifies with its own
// authentication, then, by mode:
//   hold         sends GetVersion, prints the answer and stays connected until the server closes
//   switch NAME  sends SetCurrentProgramScene NAME, prints the answer and stays connected
//   request TYPE DATA
//                sends request TYPE with the JSON object DATA, prints the answer with its
//                responseData and stays connected
//   flood        keeps four requests in flight until the server closes, cycling through ones
//                that reach the engine's scene adapter, its hotkeys and the server alone; prints
//                {"event":"flooding"} once kFloodingAnswers have come back, when the flood is
//                plainly under way and not merely begun
// Prints one JSON line per step and {"event":"close","code":N,"answered":N} at the end.
// Usage: node engine_peer.js PORT PASSWORD MODE [ARG [DATA]]
'use strict';
const crypto = require('crypto');
const WebSocket = require('ws');

const [port, password, mode, argument, requestData] = process.argv.slice(2);
const sha256 = (text) => crypto.createHash('sha256').update(text).digest('base64');
const print = (record) => process.stdout.write(JSON.stringify(record) + '\n');
let answered = 0;
let next = 0;
const kFloodingAnswers = 16;  // four rounds of the four in flight
const flood = [['GetSceneList', {}], ['TriggerHotkeyByName', {hotkeyName: 'OBSBasic.StopRecording'}],
               ['GetVersion', {}]];
const sendFlood = () => send(...flood[next % flood.length]);
const send = (type, data) =>
  socket.send(JSON.stringify({op: 6, d: {requestType: type, requestId: String(next++), requestData: data}}));

const socket = new WebSocket(`ws://127.0.0.1:${port}/`, 'obswebsocket.json');
setTimeout(() => { print({event: 'timeout'}); process.exit(2); }, 25000).unref();
socket.on('error', (error) => { print({event: 'error', message: String(error.message)}); process.exit(1); });
socket.on('close', (code) => { print({event: 'close', code, answered}); process.exit(0); });
socket.on('message', (data) => {
  const message = JSON.parse(data.toString());
  if (message.op === 0) {
    const auth = message.d.authentication;
    const response = sha256(sha256(password + auth.salt) + auth.challenge);
    socket.send(JSON.stringify({op: 1, d: {rpcVersion: 1, authentication: response}}));
  } else if (message.op === 2) {
    print({event: 'identified'});
    if (mode === 'hold') send('GetVersion', {});
    if (mode === 'switch') send('SetCurrentProgramScene', {sceneName: argument});
    if (mode === 'request') send(argument, JSON.parse(requestData || '{}'));
    if (mode === 'flood') for (let i = 0; i < 4; ++i) sendFlood();
  } else if (message.op === 7) {
    answered += 1;
    if (mode === 'flood') {
      if (answered === kFloodingAnswers) print({event: 'flooding', answered});
      sendFlood();
    } else {
      print({event: 'response', type: message.d.requestType, code: message.d.requestStatus.code,
             platform: (message.d.responseData || {}).platform,
             ...(mode === 'request' ? {comment: message.d.requestStatus.comment,
                                      data: message.d.responseData || null} : {})});
    }
  }
});
