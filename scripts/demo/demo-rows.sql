-- Device rows of the demo site, applied to TRQDevice.db after db/schema.sql.
-- DI and AI channels of the board.
INSERT INTO "device" ("data_id","dev_type","port","device_name","model","device_id","extra_para","threshold_setting")
VALUES (1001, 0, 1, '机房门磁', 'door_sensor', 'DEMO-DI-1', '{}', '{}'),
       (1002, 1, 1, '机房温度', 'temperature', 'DEMO-AI-1', '{}', '{}'),
       (1003, 1, 2, '机房湿度', 'humidity', 'DEMO-AI-2', '{}', '{}');
-- Simulated devices at addresses 1 to 3 on serial port 1, polled through the
-- "simmodbus" plug-in. Registers are the thresholds' keys ("reg0", "reg1").
-- 3001 raises its alarm when its temperature (reg1) reaches 35; 3002 raises a
-- communication failure when it stops answering.
INSERT INTO "device" ("data_id","dev_type","port","device_name","model","device_id","extra_para","threshold_setting")
VALUES (3001, 2, 1, '机房温湿度', 'simmodbus', 'DEMO-SP-1', '{"addr":1}',
        '{"reg1":[{"type":"upper","level":1,"value":35,"msg":"温度过高","signal_id":"0418001","timeout":0}]}'),
       (3002, 2, 1, '市电监测', 'simmodbus', 'DEMO-SP-2', '{"addr":2}',
        '{"comm_fail":[{"type":"lower","level":1,"value":0.5,"msg":"通信中断","signal_id":"0499001","timeout":0}]}'),
       (3003, 2, 1, '负载监测', 'simmodbus', 'DEMO-SP-3', '{"addr":3}', '{}');
-- "sp1": the serial-over-TCP bridge of port 1 on TCP 9500, at 9600 baud; the
-- other ports have none. Every key start-up reads is present: a missing one is
-- read again after a pause, which would hold start-up for seconds.
INSERT INTO "config" ("key","value") VALUES ('b_mode', ''), ('device_no', '1'), ('sp1', '9600');
WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 26)
INSERT INTO "config" ("key","value") SELECT 'sp' || i, '' FROM n;
